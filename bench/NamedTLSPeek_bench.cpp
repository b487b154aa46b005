// What peeking at the ClientHello of every TLS flow that has a host name costs per flow, in the
// filter under its host: a flow to port 443 whose name is not blocked, now held until its hello
// is read and both names are judged, against the same flow to another port, which is judged by
// its name alone as every named flow was before.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "VantryCore/StateRecord.hpp"
#include "tests/Support/FilterSystemHooks.hpp"
#include "tests/Support/RecordingLogSink.hpp"
#include "tests/Support/ScriptedFlowSource.hpp"
#include "tests/VantryCore/ClientHelloBuilder.hpp"
#include "tests/VantryFilter/ProviderUnderHost.hpp"

namespace vantry {
namespace {

struct LockedFilter : ProviderUnderHost<RecordingLogSink> {
  LockedFilter() {
    std::vector<Domain> domains;
    for (int index = 0; index < 1000; ++index) {
      domains.push_back(*Domain::make(fmt::format("site{}.example.net", index)));
    }
    const VantryState state(Lock::locked(1, std::nullopt), Blocklist(std::move(domains)), true);
    host.start();
    FilterSystemHooks::deliver(
        provider, FilterProviderConfiguration{true, false, "com.korvane.vantrykey.filter",
                                              StateRecord::writing(state, std::nullopt)});
  }
};

// A browser-sized ClientHello (517 bytes on the wire) naming an allowed site.
const Bytes& allowedHello() {
  static const Bytes hello =
      wire::ClientHelloBuilder().serverName("www.allowed.example").paddedTo(508, 0).record();
  return hello;
}

// Each flow as a flow source hands it over: the new flow, then its first bytes if they are asked
// for.
void runFlowTo(benchmark::State& run, std::uint16_t port) {
  LockedFilter filter;
  FilterDataProvider& provider = filter.provider;
  // Made beforehand: a flow's identifier costs more than its judgement.
  std::vector<std::shared_ptr<FilterSocketFlow>> made;
  for (int index = 0; index < 4096; ++index) {
    made.push_back(
        makeSocketFlow("www.allowed.example", 6, HostPortEndpoint{"203.0.113.1", port}, {}));
  }
  std::int64_t allowed = 0;
  std::size_t next = 0;
  for (auto _ : run) {
    const auto& flow = made[next++ % made.size()];
    const auto verdict = provider.handleNewFlow(*flow);
    if (std::holds_alternative<NewFlowVerdict::Allow>(verdict.value)) {
      ++allowed;
    } else if (std::holds_alternative<DataVerdict::Allow>(
                   provider.handleOutboundData(*flow, 0, allowedHello()).value)) {
      ++allowed;
    }
  }
  if (allowed != static_cast<std::int64_t>(run.iterations())) {
    run.SkipWithError("an allowed flow was not allowed");
  }
}

void BM_NamedFlowJudgedByNameOnly(benchmark::State& run) { runFlowTo(run, 8443); }
void BM_NamedTLSFlowWithItsHelloPeeked(benchmark::State& run) { runFlowTo(run, 443); }

BENCHMARK(BM_NamedFlowJudgedByNameOnly)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_NamedTLSFlowWithItsHelloPeeked)->Repetitions(5)->ReportAggregatesOnly();

}  // namespace
}  // namespace vantry
