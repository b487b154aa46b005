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

// A host-less flow whose hello, naming a blocked site, is cut into records of recordBytes, all of
// it already at hand: shown to the filter as a flow source shows it, a look from the start of the
// stream each time, as large as the last verdict asked for, until the flow is refused. The time is
// what one such client costs the thread that judges its flow.
// Empty records, which servers skip, may come in front: each look can ask for only one more.
void runLooksAtACutHello(benchmark::State& run, const Bytes& handshake, std::size_t recordBytes,
                         std::size_t emptyRecords = 0) {
  LockedFilter filter;
  FilterDataProvider& provider = filter.provider;
  Bytes stream;
  for (std::size_t record = 0; record < emptyRecords; ++record) {
    stream.insert(stream.end(), {22, 3, 1, 0, 0});
  }
  const Bytes records = wire::inRecordsOf(handshake, recordBytes);
  stream.insert(stream.end(), records.begin(), records.end());
  const auto flow = makeSocketFlow(std::nullopt, 6, HostPortEndpoint{"203.0.113.1", 443}, {});
  std::size_t looks = 0;
  for (auto _ : run) {
    const auto first = provider.handleNewFlow(*flow);
    const auto* peek = std::get_if<NewFlowVerdict::FilterData>(&first.value);
    if (!peek) {
      run.SkipWithError("the new flow was not peeked");
      return;
    }
    auto peekBytes = static_cast<std::size_t>(peek->peekOutboundBytes);
    for (looks = 1;; ++looks) {
      const auto look =
          std::span<const std::uint8_t>(stream).first(std::min(stream.size(), peekBytes));
      const auto verdict = provider.handleOutboundData(*flow, 0, look);
      const auto* more = std::get_if<DataVerdict::PassAndPeek>(&verdict.value);
      if (!more) {
        if (!std::holds_alternative<DataVerdict::Drop>(verdict.value)) {
          run.SkipWithError("the hello to a blocked site was not refused");
        }
        break;
      }
      peekBytes = static_cast<std::size_t>(more->peekBytes);
      if (more->passBytes != 0 || look.size() == stream.size()) {
        run.SkipWithError("the whole hello did not end the look");
        return;
      }
    }
  }
  run.counters["bytes"] = static_cast<double>(stream.size());
  run.counters["looks"] = static_cast<double>(looks);
}

// The largest hello servers accept (a body of 131396 bytes) and one of 16 KB.
void BM_LooksAtTheLargestHello(benchmark::State& run) {
  runLooksAtACutHello(run, wire::largestHandshake("site7.example.net"),
                      static_cast<std::size_t>(run.range(0)));
}
void BM_LooksAtA16KBHello(benchmark::State& run) {
  runLooksAtACutHello(
      run,
      wire::ClientHelloBuilder().serverName("site7.example.net").paddedTo(16380, 0).handshake(),
      static_cast<std::size_t>(run.range(0)));
}

void BM_LooksAtAHelloBehindEmptyRecords(benchmark::State& run) {
  runLooksAtACutHello(run, wire::ClientHelloBuilder().serverName("site7.example.net").handshake(),
                      16384, static_cast<std::size_t>(run.range(0)));
}

BENCHMARK(BM_NamedFlowJudgedByNameOnly)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_NamedTLSFlowWithItsHelloPeeked)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_LooksAtTheLargestHello)->Arg(16384)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LooksAtA16KBHello)->Arg(16384)->Arg(10)->Arg(4)->Unit(benchmark::kMillisecond);
// As many as fit in the largest look beside the hello.
BENCHMARK(BM_LooksAtAHelloBehindEmptyRecords)
    ->Arg(10000)
    ->Arg(150000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantry
