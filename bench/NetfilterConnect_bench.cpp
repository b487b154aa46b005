// A TCP connect through the netfilter flow source against one with no filter, in network
// namespaces of the benchmark's own (a client and a server on a veth pair), in the same run.
// Each iteration connects to the server's port 443, whose new flows the filter peeks, and closes
// with a reset (no TIME_WAIT piles up). Needs root; the namespaces are removed at the end.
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
      const int client = NamespacePair::connectToServer(443);
      if (client < 0) {
        run.SkipWithError("connect failed");
        break;
      }
      closeWithReset(client);
    }
  });
}

BENCHMARK(BM_Connect)->ArgName("filter")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace vantry
