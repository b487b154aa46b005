// A TCP connect through the netfilter flow source against one with no filter, in network
// namespaces of the benchmark's own (a client and a server on a veth pair), in the same run.
// Each iteration connects to the server's port 443, whose new flows the filter peeks, and closes
// with a reset (no TIME_WAIT piles up). Needs root; the namespaces are removed at the end.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Platform/ContentFilter/ConfigurationFile.hpp"
#include "Platform/NetfilterFlowSource/NetfilterFlowSource.hpp"
#include "Platform/NetfilterFlowSource/RunCommand.hpp"
#include "VantryCore/StateRecord.hpp"
#include "tests/VantryFilter/ProviderUnderHost.hpp"

namespace vantry {
namespace {

const std::string clientNamespace = fmt::format("vkbc{}", getpid());
const std::string serverNamespace = fmt::format("vkbs{}", getpid());
constexpr const char* serverAddress = "10.231.0.2";

class DiscardingLogSink final : public LogSink {
 public:
  void write(LogLevel, std::string_view, std::string_view, std::string_view) override {}
};

int namespaceDescriptor(const std::string& name) {
  return open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
}

// The two namespaces, a server that accepts and closes on port 443 in one, and the calling
// thread moved into the other until the end.
class Topology {
 public:
  // Made once, on first use.
  static std::optional<std::string> make(std::unique_ptr<Topology>& topology) {
    if (geteuid() != 0) {
      return "needs root: it makes network namespaces and loads rules in them";
    }
    if (!topology) {
      topology.reset(new Topology);
    }
    return topology->error_;
  }

  ~Topology() {
    if (listener_ >= 0) {
      shutdown(listener_, SHUT_RDWR);
    }
    if (server_.joinable()) {
      server_.join();
    }
    if (home_ >= 0) {
      setns(home_, CLONE_NEWNET);
      close(home_);
    }
    runCommand({"ip", "netns", "delete", clientNamespace}, "");
    runCommand({"ip", "netns", "delete", serverNamespace}, "");
  }

 private:
  Topology() {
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
    };
    for (const auto& command : commands) {
      if ((error_ = runCommand(command, ""))) {
        return;
      }
    }
    home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    std::atomic<bool> listening = false;
    server_ = std::thread([this, &listening] {
      const int server = namespaceDescriptor(serverNamespace);
      setns(server, CLONE_NEWNET);
      close(server);
      listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(443);
      inet_pton(AF_INET, serverAddress, &address.sin_addr);
      bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
      listen(listener_, 4096);
      listening = true;
      listening.notify_all();
      while (true) {
        const int accepted = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) {
          return;
        }
        close(accepted);
      }
    });
    listening.wait(false);
    const int client = namespaceDescriptor(clientNamespace);
    setns(client, CLONE_NEWNET);
    close(client);
  }

  std::optional<std::string> error_;
  int home_ = -1;
  int listener_ = -1;
  std::thread server_;
};

void connectAndReset(benchmark::State& run) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(443);
  inet_pton(AF_INET, serverAddress, &address.sin_addr);
  const linger reset{1, 0};
  for (auto _ : run) {
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      run.SkipWithError("connect failed");
    }
    setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(client);
  }
}

std::unique_ptr<Topology> topology;

void BM_ConnectWithoutFilter(benchmark::State& run) {
  if (auto error = Topology::make(topology)) {
    run.SkipWithError(error->c_str());
    return;
  }
  connectAndReset(run);
}

void BM_ConnectThroughNetfilterQueue(benchmark::State& run) {
  if (auto error = Topology::make(topology)) {
    run.SkipWithError(error->c_str());
    return;
  }
  // Locked, agents blocked: every flow to port 443 reaches the filter, which peeks it.
  ProviderUnderHost<DiscardingLogSink> filter;
  const VantryState state(Lock::locked(0.0, std::nullopt), Blocklist::defaults(), true);
  ConfigurationFile(filter.directory.path())
      .write({FilterProviderConfiguration{true, false, "com.korvane.vantrykey.filter",
                                          StateRecord::writing(state, std::nullopt)},
              "Vantrykey", true});
  filter.host.start();
  NetfilterFlowSource source({}, filter.host, filter.log);
  if (auto error = source.start()) {
    run.SkipWithError(error->c_str());
    return;
  }
  connectAndReset(run);
}

BENCHMARK(BM_ConnectWithoutFilter)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_ConnectThroughNetfilterQueue)
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace vantry

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  vantry::topology.reset();
  return 0;
}
