// What the filter pays per connection for the blocklist: matches(host:) against lists of 3,
// 200,000 and 1,000,000 domains, hits and misses, cold and hot, beside a naive baseline (an
// unordered_set of strings probed with copied suffixes) and abseil's flat_hash_set of strings
// probed with views of the normalised host; building a list from its stored texts; the memory per
// domain; normalisation per byte; and copying a state whatever the size of its list.
#include <absl/container/flat_hash_set.h>
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <random>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "VantryCore/Blocklist.hpp"
#include "VantryCore/DomainName.hpp"
#include "VantryCore/StateRecord.hpp"
#include "VantryCore/VantryState.hpp"

namespace vantry {
namespace {

std::string randomLabel(std::mt19937_64& random) {
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // The length is 5 to 12, as the remainder adds 0 to 7. The 36 below is the size of the alphabet
  // and must change with it.
  std::string label(5 + random() % 8, 'a');
  for (auto& c : label) {
    c = letters[random() % 36];
  }
  return label;
}

// Registered-looking names: one random label under a common top-level domain.
std::vector<std::string> blockedNames(std::size_t count) {
  static constexpr const char* tlds[] = {"com", "net", "org", "io", "de", "app"};
  // Seeded with the count, so a given size gets the same names on every run and results can be
  // compared.
  std::mt19937_64 random(count);
  std::vector<std::string> names;
  names.reserve(count);
  while (names.size() < count) {
    names.push_back(randomLabel(random) + "." + tlds[random() % 6]);
  }
  return names;
}

struct Fixture {
  std::vector<std::string> names;
  Blocklist list;
  std::unordered_set<std::string> naive;
  absl::flat_hash_set<std::string> abseil;
};

const Fixture& fixture(std::size_t count) {
  static std::map<std::size_t, Fixture> fixtures;
  auto [it, inserted] = fixtures.try_emplace(count);
  if (inserted) {
    it->second.names = blockedNames(count);
    std::vector<Domain> domains;
    for (const auto& name : it->second.names) {
      domains.push_back(*Domain::make(name));
    }
    it->second.list = Blocklist(std::move(domains));
    it->second.naive = {it->second.names.begin(), it->second.names.end()};
    it->second.abseil = {it->second.names.begin(), it->second.names.end()};
  }
  return it->second;
}

// Hosts of the given number of labels; a hit ends in a blocked domain (two labels or more), a
// miss in a name that is not blocked. Upper case and a trailing dot, as systems report them.
std::vector<std::string> hosts(const Fixture& f, int labels, bool hit, std::size_t count) {
  // A seed of its own for each pair, as hit counts 0 or 1: four labels give 8 for misses and 9 for
  // hits.
  std::mt19937_64 random(labels * 2 + hit);
  std::vector<std::string> result;
  result.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // No blocked name ends in "example", so a miss can never match by chance.
    std::string host = hit ? f.names[random() % f.names.size()] : randomLabel(random) + ".example";
    const int own = static_cast<int>(std::count(host.begin(), host.end(), '.')) + 1;
    if (labels < own) {
      host = host.substr(host.rfind('.') + 1);  // one label: the top-level name
    }
    // Both kinds start with two labels, so a four-label host gets two more in front: "abcde.com"
    // becomes "x.y.abcde.com", with random labels for x and y.
    for (int extra = own; extra < labels; ++extra) {
      host = randomLabel(random) + "." + host;
    }
    host[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(host[0])));
    result.push_back(host + ".");
  }
  return result;
}

// Probes the whole name, then each parent: "a.b.com" asks for "a.b.com", "b.com" and "com". Each
// probe builds a new string, which is the cost this baseline is there to show.
bool naiveMatches(const std::unordered_set<std::string>& set, std::string_view host) {
  std::string name(host);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (!name.empty() && name.back() == '.') {
    name.pop_back();
  }
  std::string_view candidate = name;
  while (true) {
    if (set.count(std::string(candidate))) {
      return true;
    }
    const auto dot = candidate.find('.');
    if (dot == std::string_view::npos) {
      return false;
    }
    candidate.remove_prefix(dot + 1);
  }
}

// Normalised like the blocklist does, then the host and each parent probed as views.
bool abseilMatches(const absl::flat_hash_set<std::string>& set, std::string_view host) {
  DomainNameBuffer buffer;
  const auto name = normalizeDomainName(host, buffer);
  if (!name) {
    return false;
  }
  std::string_view candidate = *name;
  while (true) {
    if (set.contains(absl::string_view(candidate.data(), candidate.size()))) {
      return true;
    }
    const auto dot = candidate.find('.');
    if (dot == std::string_view::npos) {
      return false;
    }
    candidate.remove_prefix(dot + 1);
  }
}

enum class Matcher { blocklist, naive, abseil };

bool matchWith(Matcher matcher, const Fixture& f, std::string_view host) {
  switch (matcher) {
    case Matcher::blocklist:
      return f.list.matches(host);
    case Matcher::naive:
      return naiveMatches(f.naive, host);
    case Matcher::abseil:
      return abseilMatches(f.abseil, host);
  }
  return false;
}

// Arguments: list size, labels, hit (0/1), hot (0/1).
template <Matcher Kind>
void matches(benchmark::State& state) {
  const auto& f = fixture(state.range(0));
  const bool hit = state.range(2) != 0;
  if (hit && state.range(1) < 2) {
    state.SkipWithError("a one-label host cannot end in a two-label domain");
    return;
  }
  const auto pool =
      hosts(f, static_cast<int>(state.range(1)), hit, state.range(3) ? 2000 : 1 << 18);
  std::size_t i = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    const auto& host = pool[i];
    i = i + 1 == pool.size() ? 0 : i + 1;
    found += matchWith(Kind, f, host);
  }
  if (found != static_cast<std::size_t>(hit ? state.iterations() : 0)) {
    state.SkipWithError("wrong answer");
  }
  state.SetLabel(std::string(hit ? "hit" : "miss") + (state.range(3) ? " hot" : " cold"));
}

// The order in Args must match the range indexes that matches reads. Leaving out one-label hits
// gives 14 combinations per size, 42 in all.
void matchArguments(benchmark::internal::Benchmark* b) {
  for (const long size : {3L, 200'000L, 1'000'000L}) {
    for (const long labels : {1L, 2L, 4L, 8L}) {
      for (const long hit : {0L, 1L}) {
        for (const long hot : {0L, 1L}) {
          if (!(hit && labels < 2)) {
            b->Args({size, labels, hit, hot});
          }
        }
      }
    }
  }
  b->ArgNames({"domains", "labels", "hit", "hot"});
}

BENCHMARK(matches<Matcher::blocklist>)->Name("Blocklist.matches")->Apply(matchArguments);
BENCHMARK(matches<Matcher::naive>)->Name("Naive.matches")->Apply(matchArguments);
BENCHMARK(matches<Matcher::abseil>)->Name("Abseil.matches")->Apply(matchArguments);

// What the filter's reload pays for its list: the stored record's texts, in the stored order (the
// record keeps them sorted and unique) and shuffled, into a Blocklist.
void build(benchmark::State& state) {
  auto names = blockedNames(state.range(0));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (state.range(1) != 0) {
    std::shuffle(names.begin(), names.end(), std::mt19937_64(1));
  }
  const std::vector<std::string_view> texts(names.begin(), names.end());
  for (auto _ : state) {
    auto list = Blocklist::fromTexts(texts);
    if (!std::holds_alternative<Blocklist>(list)) {
      state.SkipWithError("a name did not read");
    }
    benchmark::DoNotOptimize(list);
  }
  state.SetLabel(state.range(1) ? "shuffled" : "sorted");
  state.counters["ns_per_domain"] =
      benchmark::Counter(double(state.iterations() * names.size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(build)
    ->Name("Blocklist.fromTexts")
    ->ArgNames({"domains", "shuffled"})
    ->Args({1'000'000, 0})
    ->Args({1'000'000, 1})
    ->Unit(benchmark::kMillisecond);

// Heap bytes that building the structure keeps, per domain (large blocks are mapped, not in the
// arena, hence both counts).
std::size_t heapInUse() {
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

void memoryPerDomain(benchmark::State& state) {
  const auto names = blockedNames(state.range(0));
  std::vector<Domain> domains;
  for (const auto& name : names) {
    domains.push_back(*Domain::make(name));
  }
  double perDomain = 0;
  double naivePerDomain = 0;
  double abseilPerDomain = 0;
  for (auto _ : state) {
    const auto before = heapInUse();
    {
      const Blocklist list(domains);
      perDomain = double(heapInUse() - before) / names.size();
    }
    const auto naiveBefore = heapInUse();
    {
      const std::unordered_set<std::string> naive(names.begin(), names.end());
      naivePerDomain = double(heapInUse() - naiveBefore) / names.size();
    }
    const auto abseilBefore = heapInUse();
    {
      const absl::flat_hash_set<std::string> abseil(names.begin(), names.end());
      abseilPerDomain = double(heapInUse() - abseilBefore) / names.size();
    }
  }
  state.counters["bytes_per_domain"] = perDomain;
  state.counters["naive_bytes_per_domain"] = naivePerDomain;
  state.counters["abseil_bytes_per_domain"] = abseilPerDomain;
}
BENCHMARK(memoryPerDomain)
    ->Name("Blocklist.memory")
    ->Arg(1'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void normalize(benchmark::State& state) {
  std::string host;
  while (host.size() < static_cast<std::size_t>(state.range(0))) {
    host += "Www-Example_01.";
  }
  host.resize(state.range(0));
  // The cut can fall on a hyphen or a dot. The pattern is 15 bytes long, so 64 bytes end in
  // "Www-", which this turns into "Wwwx".
  host.back() = 'x';
  DomainNameBuffer buffer;
  for (auto _ : state) {
    benchmark::DoNotOptimize(normalizeDomainName(host, buffer));
  }
  state.SetBytesProcessed(state.iterations() * host.size());
  // The rate is bytes per second and the inversion makes it seconds per byte: 1,000,000,000 bytes
  // in 2 s give 0.000000002, or two nanoseconds.
  state.counters["ns_per_byte"] =
      benchmark::Counter(double(state.iterations() * host.size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(normalize)->Name("DomainName.normalize")->Arg(16)->Arg(64)->Arg(253);

void copyState(benchmark::State& state) {
  const VantryState original(Lock::locked(1, Challenge::random()), fixture(state.range(0)).list,
                             true);
  for (auto _ : state) {
    VantryState copy = original;
    benchmark::DoNotOptimize(copy);
  }
}
// Similar times at both sizes show that a copy does not duplicate the domains.
BENCHMARK(copyState)->Name("VantryState.copy")->Arg(3)->Arg(1'000'000);

VantryState stateOf(std::size_t count) {
  return VantryState(Lock::locked(1, Challenge::random()), fixture(count).list, false);
}

void writeRecord(benchmark::State& state) {
  const auto s = stateOf(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(StateRecord::writing(s, std::nullopt));
  }
}
BENCHMARK(writeRecord)->Name("StateRecord.write")->Arg(10'000)->Unit(benchmark::kMicrosecond);

void readRecord(benchmark::State& state) {
  // Written once ahead of the loop, so that only reading is timed.
  const auto dictionary = StateRecord::writing(stateOf(state.range(0)), std::nullopt);
  for (auto _ : state) {
    const auto reading = StateRecord::read(dictionary);
    // A refused record might return early and look fast, so a run that yields no valid state is
    // reported as an error.
    if (!reading.validState()) {
      state.SkipWithError("record did not read back");
    }
  }
}
BENCHMARK(readRecord)->Name("StateRecord.read")->Arg(10'000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantry
