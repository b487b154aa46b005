// The reader against the Initials of real QUIC stacks, ngtcp2's client and Chromium: each sends
// its first flight to a socket of the test's own, which no server answers, in a network
// namespace of the test's own that has only a loopback interface. ngtcp2's client names the
// server by the host it is given, never by an address, so it runs in a mount namespace of its
// own where a hosts file of the test's gives that name the loopback address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Posix/UniqueFd.hpp"
#include "VantryCore/QuicInitial.hpp"

extern char** environ;

namespace vantry {

void PrintTo(const QuicInitialRead& read, std::ostream* out);

namespace {

constexpr const char* ngtcp2Client = "/usr/bin/gtlsclient";
constexpr const char* chromium = "/usr/bin/chromium";

// The client, killed when the test is done with it.
class Client {
 public:
  explicit Client(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // A process group of its own, so that the helpers a browser starts end with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      // Until the last of the group is gone.
      while (::kill(-pid_, 0) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

struct FirstFlight {
  QuicInitialRead read = QuicInitialRead::needMore();
  std::size_t datagrams = 0;  // until the read was decided
};

enum class Stack { ngtcp2, chromium };

// The command that makes the stack send its first Initials for `serverName` to the port.
std::vector<std::string> clientCommand(Stack stack, const std::string& serverName,
                                       std::uint16_t port, const std::filesystem::path& work) {
  std::vector<std::string> arguments;
  if (stack == Stack::ngtcp2) {
    std::ofstream(work / "hosts") << "127.0.0.1 " << serverName << "\n";
    arguments = {"/usr/bin/unshare",
                 "--mount",
                 "--",
                 "sh",
                 "-c",
                 R"(mount --bind "$0" /etc/hosts && exec "$@")",
                 (work / "hosts").string(),
                 ngtcp2Client,
                 "--quiet"};
    arguments.insert(arguments.end(), {serverName, std::to_string(port)});
    return arguments;
  }
  const std::string origin = serverName + ":443";
  arguments = {chromium,
               "--headless=new",
               "--no-sandbox",
               "--disable-gpu",
               "--user-data-dir=" + (work / "profile").string(),
               "--enable-quic",
               "--origin-to-force-quic-on=" + origin,
               "--host-resolver-rules=MAP " + origin + " 127.0.0.1:" + std::to_string(port),
               "https://" + serverName + "/"};
  return arguments;
}

bool bringUpLoopback() {
  const UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(control.get(), SIOCGIFFLAGS, &request) != 0) {
    return false;
  }
  request.ifr_flags |= IFF_UP;
  return ::ioctl(control.get(), SIOCSIFFLAGS, &request) == 0;
}

// Reads the client's datagrams until the reader decides. Each datagram arrives at once after the
// client starts; the time-out only bounds a client that sends nothing.
FirstFlight readDatagrams(int socket) {
  FirstFlight flight;
  QuicInitialReader reader;
  std::vector<std::uint8_t> datagram(65536);
  while (std::holds_alternative<QuicInitialRead::NeedMore>(flight.read.value)) {
    const ssize_t received = ::recv(socket, datagram.data(), datagram.size(), 0);
    if (received < 0) {
      ADD_FAILURE() << "the client sent nothing more";
      break;
    }
    ++flight.datagrams;
    flight.read = reader.add(std::span(datagram).first(static_cast<std::size_t>(received)));
  }
  return flight;
}

FirstFlight readFirstFlightHere(Stack stack, const std::string& serverName) {
  const UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
  const timeval patience{30, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);

  const auto work =
      std::filesystem::temp_directory_path() / ("quic-initial-" + std::to_string(::getpid()));
  std::filesystem::create_directories(work);
  FirstFlight flight;
  {
    Client client(clientCommand(stack, serverName, ntohs(address.sin_port), work));
    EXPECT_TRUE(client.started());
    flight = readDatagrams(socket.get());
  }
  std::filesystem::remove_all(work);
  return flight;
}

// The first flight of the stack's client, read on a thread of its own, which alone enters a new
// network namespace.
FirstFlight readFirstFlight(Stack stack, const std::string& serverName) {
  FirstFlight flight;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0 || !bringUpLoopback()) {
      ADD_FAILURE() << "cannot make a network namespace";
      return;
    }
    flight = readFirstFlightHere(stack, serverName);
  }).join();
  return flight;
}

struct StackCase {
  std::string label;
  Stack stack;
  std::string serverName;
  std::size_t datagrams;  // that the ClientHello takes
};

class QuicInitialFromRealStacks : public testing::TestWithParam<StackCase> {
 protected:
  void SetUp() override {
    const char* program = GetParam().stack == Stack::ngtcp2 ? ngtcp2Client : chromium;
    if (!std::filesystem::exists(program)) {
      GTEST_SKIP() << program << " is missing: scripts/install-deps.sh installs it";
    }
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root: the client runs in network and mount namespaces of its own";
    }
  }
};

TEST_P(QuicInitialFromRealStacks, ReadsTheServerName) {
  const auto& row = GetParam();
  const auto flight = readFirstFlight(row.stack, row.serverName);
  EXPECT_EQ(flight.read, QuicInitialRead::serverName(row.serverName));
  EXPECT_EQ(flight.datagrams, row.datagrams);
}

INSTANTIATE_TEST_SUITE_P(
    Clients, QuicInitialFromRealStacks,
    testing::Values(StackCase{"ngtcp2", Stack::ngtcp2, "blocked.test", 1},
                    StackCase{"ngtcp2_long_name", Stack::ngtcp2,
                              std::string(60, 'a') + "." + std::string(60, 'b') + ".example", 1},
                    // A post-quantum key share makes the hello span two Initials, cut by Chromium
                    // into CRYPTO frames in no order among PING and PADDING frames.
                    StackCase{"chromium", Stack::chromium, "www.blocked.test", 2}),
    [](const testing::TestParamInfo<StackCase>& info) { return info.param.label; });

}  // namespace
}  // namespace vantry
