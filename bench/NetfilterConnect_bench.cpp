// A TCP connect through the netfilter flow source against one with no filter, in network
// namespaces of the benchmark's own (a client and a server on a veth pair), in the same run.
// Each iteration connects to the server's port 443, whose new flows the filter peeks, and closes
// with a reset (no TIME_WAIT piles up), which is queued to the filter too, the flow being still
// watched; one client at a time, and 8 at once, whose connections the filter spreads over its
// queues. Where the machine is busy, compare interleaved runs, and run the filter and clients on
// two cores (taskset -c 0,1) as CI has them. Needs root; the namespaces are removed at the end.
#include <benchmark/benchmark.h>

#include "bench/support/FilterProcess.hpp"
#include "bench/support/NamespacePair.hpp"
#include "bench/support/Peer.hpp"

namespace vantry {
namespace {

void BM_Connect(benchmark::State& run) {
  if (auto error = NamespacePair::enter()) {
    run.SkipWithError(error->c_str());
    return;
  }
  [[maybe_unused]] static const bool serving = [] {
    NamespacePair::inServer([] { new bench::Peer(NamespacePair::serverAddress, 443); });
    return true;
  }();
  measureFiltered(run, run.range(0) != 0, [&] {
    for (auto _ : run) {
      auto client = NamespacePair::connectToServer(443);
      if (!client) {
        run.SkipWithError("connect failed");
        break;
      }
      closeWithReset(std::move(client));
    }
  });
  run.counters["connections/s"] =
      benchmark::Counter(static_cast<double>(run.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Connect)->ArgName("filter")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace vantry
