// The process behind a queued flow, found from its socket: among the processes of the socket's
// cgroup against a search of every process's descriptors, for the same loopback connection held
// by a child in a cgroup of the benchmark's own. Both include asking socket diagnostics for the
// socket. Needs root (opening a cgroup by its id); the cgroup is removed at the end.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "Platform/NetfilterFlowSource/LocalSocket.hpp"
#include "Platform/Posix/UniqueFd.hpp"
#include "Platform/ProcessFacts/CgroupTree.hpp"
#include "Platform/ProcessFacts/SocketHolder.hpp"

namespace vantry {
namespace {

// A child, in a cgroup of its own, holding the client end of a loopback TCP connection.
class HeldConnection {
 public:
  static HeldConnection& get() {
    static HeldConnection held;
    return held;
  }
  ~HeldConnection() {
    accepted_.reset();
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    if (!cgroup_.empty()) {
      std::error_code ignored;
      std::filesystem::remove(cgroup_, ignored);
    }
  }

  std::optional<std::string> error;
  FlowTuple outbound;  // the client's packets' addresses and ports
  pid_t child() const { return child_; }

 private:
  HeldConnection() {
    std::ifstream file("/proc/self/mounts");
    const auto mountPoint =
        unifiedCgroupMount(std::string((std::istreambuf_iterator<char>(file)), {}));
    if (geteuid() != 0 || !mountPoint || CgroupTree::system() == nullptr) {
      error = "needs root and a unified cgroup hierarchy";
      return;
    }
    cgroup_ = std::filesystem::path(*mountPoint) / fmt::format("vantry-bench-{}", getpid());
    std::filesystem::create_directory(cgroup_);
    const UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener.get(), 1);
    getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
    // The child makes its socket once in the cgroup: a socket belongs to its maker's cgroup.
    int moved[2];
    pipe2(moved, O_CLOEXEC);
    const UniqueFd goRead(moved[0]), goWrite(moved[1]);
    child_ = fork();
    if (child_ == 0) {
      char go = 0;
      [[maybe_unused]] auto read = ::read(goRead.get(), &go, 1);
      const int client = socket(AF_INET, SOCK_STREAM, 0);
      connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
      pause();
      _exit(0);
    }
    std::ofstream(cgroup_ / "cgroup.procs") << child_ << "\n";
    [[maybe_unused]] auto written = write(goWrite.get(), "g", 1);
    accepted_.reset(accept(listener.get(), nullptr, nullptr));
    sockaddr_in clientEnd{};
    length = sizeof clientEnd;
    getpeername(accepted_.get(), reinterpret_cast<sockaddr*>(&clientEnd), &length);
    outbound.family = AF_INET;
    outbound.protocol = IPPROTO_TCP;
    std::memcpy(outbound.source.data(), &clientEnd.sin_addr, 4);
    std::memcpy(outbound.destination.data(), &address.sin_addr, 4);
    outbound.sourcePort = ntohs(clientEnd.sin_port);
    outbound.destinationPort = ntohs(address.sin_port);
  }

  std::filesystem::path cgroup_;
  pid_t child_ = -1;
  UniqueFd accepted_;
};

template <typename Search>
void measure(benchmark::State& state, Search search) {
  auto& held = HeldConnection::get();
  if (held.error) {
    state.SkipWithError(held.error->c_str());
    return;
  }
  for (auto _ : state) {
    const auto socket = localSocket(held.outbound);
    const auto pid = socket ? search(*socket) : std::nullopt;
    if (pid != held.child()) {
      state.SkipWithError("the holder was not found");
      return;
    }
    benchmark::DoNotOptimize(pid);
  }
}

void BM_SocketProcess_InItsCgroup(benchmark::State& state) {
  measure(state, [](const LocalSocket& socket) -> std::optional<std::int32_t> {
    const auto members =
        socket.cgroup ? CgroupTree::system()->processes(*socket.cgroup) : std::nullopt;
    return members ? SocketHolder().among(*members, socket.inode) : std::nullopt;
  });
}
BENCHMARK(BM_SocketProcess_InItsCgroup)->Unit(benchmark::kMicrosecond);

void BM_SocketProcess_InEveryProcess(benchmark::State& state) {
  measure(state, [](const LocalSocket& socket) { return SocketHolder().anyProcess(socket.inode); });
}
BENCHMARK(BM_SocketProcess_InEveryProcess)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantry
