/*
 * Joins two network namespaces by a veth pair and moves the calling thread between them. The first
 * call to enter() builds them, and they last until the program exits. setns changes only the
 * calling thread, so each thread that connects as the client must enter for itself. A socket stays
 * in the namespace it was made in, so a listener made inside inServer() remains the server's after
 * the thread moves back.
 */
#include "bench/support/NamespacePair.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "Platform/NetfilterFlowSource/RunCommand.hpp"

namespace vantry {
namespace {

// The process id keeps runs at the same time apart: process 4321 makes vkbc4321 and vkbs4321.
const std::string clientNamespace = fmt::format("vkbc{}", getpid());
const std::string serverNamespace = fmt::format("vkbs{}", getpid());

UniqueFd namespaceDescriptor(const std::string& name) {
  return UniqueFd(open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
}

struct Namespaces {
  Namespaces() {
    if (geteuid() != 0) {
      error = "needs root: it makes network namespaces and loads rules in them";
      return;
    }
    const std::vector<std::vector<std::string>> commands = {
        {"ip", "netns", "add", clientNamespace},
        {"ip", "netns", "add", serverNamespace},
        {"ip", "link", "add", "veth0", "netns", clientNamespace, "type", "veth", "peer", "name",
         "veth0", "netns", serverNamespace},
        {"ip", "-n", clientNamespace, "addr", "add", "10.231.0.1/24", "dev", "veth0"},
        {"ip", "-n", serverNamespace, "addr", "add", "10.231.0.2/24", "dev", "veth0"},
        {"ip", "-n", clientNamespace, "link", "set", "veth0", "up"},
        {"ip", "-n", serverNamespace, "link", "set", "veth0", "up"},
        {"ip", "-n", clientNamespace, "link", "set", "lo", "up"},
        {"ip", "-n", serverNamespace, "link", "set", "lo", "up"},
    };
    // The first failure ends the setup with its error kept and the descriptors still empty.
    for (const auto& command : commands) {
      if ((error = runCommand(command, ""))) {
        return;
      }
    }
    // Under thread-self, since /proc/self would show the main thread's namespace.
    home.reset(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    client = namespaceDescriptor(clientNamespace);
    server = namespaceDescriptor(serverNamespace);
  }

  // Also runs after a failed setup, deleting whatever was made and ignoring errors for the rest.
  ~Namespaces() {
    if (home) {
      setns(home.get(), CLONE_NEWNET);
    }
    runCommand({"ip", "netns", "delete", clientNamespace}, "");
    runCommand({"ip", "netns", "delete", serverNamespace}, "");
  }

  std::optional<std::string> error;
  UniqueFd home;
  UniqueFd client;
  UniqueFd server;
};

Namespaces& namespaces() {
  static Namespaces made;
  return made;
}

}  // namespace

std::optional<std::string> NamespacePair::enter() {
  const Namespaces& made = namespaces();
  if (!made.error) {
    setns(made.client.get(), CLONE_NEWNET);
  }
  return made.error;
}

// Needs an earlier enter() without error; it ends in the client namespace, wherever the thread
// began.
void NamespacePair::inServer(const std::function<void()>& make) {
  setns(namespaces().server.get(), CLONE_NEWNET);
  make();
  setns(namespaces().client.get(), CLONE_NEWNET);
}

UniqueFd NamespacePair::connectToServer(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, serverAddress, &address.sin_addr);
  UniqueFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return {};
  }
  return client;
}

// Lingering for zero seconds makes the close, when the parameter is destroyed, send a reset, so no
// TIME_WAIT holds the port.
void closeWithReset(UniqueFd socket) {
  const linger reset{1, 0};
  setsockopt(socket.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

}  // namespace vantry
