#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "VantryCore/FlowDecision.hpp"

namespace vantry {
namespace {

// example.com and (size - 1) other domains.
const Blocklist& blocklistOf(std::int64_t size) {
  static std::map<std::int64_t, Blocklist> made;
  auto found = made.find(size);
  if (found == made.end()) {
    std::vector<Domain> domains{*Domain::make("example.com")};
    domains.reserve(size);
    for (std::int64_t index = 1; index < size; ++index) {
      domains.push_back(*Domain::make("site" + std::to_string(index) + ".example" +
                                      std::to_string(index % 997) + ".net"));
    }
    found = made.emplace(size, Blocklist(std::move(domains))).first;
  }
  return found->second;
}

// A host of the given length: under example.com when blocked, under example.org otherwise.
std::string hostOf(std::int64_t length, bool blocked) {
  std::string host = blocked ? "example.com" : "example.org";
  while (static_cast<std::int64_t>(host.size()) < length) {
    const auto label = std::min<std::int64_t>(63, length - host.size() - 1);
    host = std::string(label, 'w') + "." + host;
  }
  return host;
}

VantryState lockedState(std::int64_t blocklistSize) {
  return VantryState(Lock::locked(1, std::nullopt), blocklistOf(blocklistSize), false);
}

void blocklistArguments(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"blocked_domains", "host_chars", "host_blocked"});
  for (const std::int64_t size : {3, 1'000'000}) {
    for (const std::int64_t length : {20, 253}) {
      for (const std::int64_t blocked : {1, 0}) {
        benchmark->Args({size, length, blocked});
      }
    }
  }
}

// Baseline: the one blocklist match that a decision makes.
void BM_BlocklistMatches(benchmark::State& run) {
  const auto& blocklist = blocklistOf(run.range(0));
  const auto host = hostOf(run.range(1), run.range(2) != 0);
  for (auto _ : run) {
    benchmark::DoNotOptimize(blocklist.matches(host));
  }
}
BENCHMARK(BM_BlocklistMatches)->Apply(blocklistArguments);

// A named TCP flow to port 443 against a locked Mac.
void BM_NewFlowNamedTCP(benchmark::State& run) {
  const auto state = lockedState(run.range(0));
  const auto host = hostOf(run.range(1), run.range(2) != 0);
  for (auto _ : run) {
    benchmark::DoNotOptimize(FlowStep::newFlow(host, Transport::tcp, 443, state));
  }
}
BENCHMARK(BM_NewFlowNamedTCP)->Apply(blocklistArguments);

// A chunk of a watched flow, re-judged after the Mac was locked (or its name was unblocked).
void BM_OutboundWatched(benchmark::State& run) {
  const auto state = lockedState(run.range(0));
  const auto watched = InspectedFlow::watching(FlowSubject::named(
      hostOf(run.range(1), run.range(2) != 0), NameSource::serverName, Carrier::tcp));
  const Bytes chunk(1400, 0x17);
  for (auto _ : run) {
    benchmark::DoNotOptimize(watched.outbound(chunk, 4096, state));
  }
}
BENCHMARK(BM_OutboundWatched)->Apply(blocklistArguments);

}  // namespace
}  // namespace vantry
