#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "VantryCore/StateRecord.hpp"
#include "VantryFilter/Policy.hpp"
#include "tests/Support/FilterSystemHooks.hpp"
#include "tests/Support/ScriptedFlowSource.hpp"
#include "tests/VantryFilter/ProviderUnderHost.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t blockedDomains = 100'000;
constexpr auto reloadPeriod = 1ms;

std::string blockedName(std::size_t index) {
  return fmt::format("site{}.example{}.net", index, index % 997);
}

const Blocklist& largeBlocklist() {
  static const Blocklist blocklist = [] {
    std::vector<Domain> domains;
    domains.reserve(blockedDomains);
    for (std::size_t index = 0; index < blockedDomains; ++index) {
      domains.push_back(*Domain::make(blockedName(index)));
    }
    return Blocklist(std::move(domains));
  }();
  return blocklist;
}

// Unlocked, so that blocked TCP flows are watched; the reloads toggle the agents option.
VantryState unlockedState(bool blocksAgents) {
  return VantryState(Lock::unlocked(std::nullopt), largeBlocklist(), blocksAgents);
}

FilterProviderConfiguration configurationOf(const VantryState& state) {
  return {true, false, "com.korvane.vantrykey.filter", StateRecord::writing(state, std::nullopt)};
}

class DiscardingLogSink final : public LogSink {
 public:
  void write(LogLevel, std::string_view, std::string_view, std::string_view) override {}
};

// Calls `reload` once every period (back to back when one takes longer than that) until
// stopped, and times each call.
class Reloader {
 public:
  struct Figures {
    std::size_t reloads = 0;
    double meanMicroseconds = 0;
    double maximumMicroseconds = 0;
  };

  explicit Reloader(std::function<void(std::size_t)> reload)
      : thread_([this, reload = std::move(reload)] {
          auto due = std::chrono::steady_clock::now();
          std::unique_lock lock(mutex_);
          for (std::size_t count = 0; !stopping_; ++count) {
            lock.unlock();
            const auto start = std::chrono::steady_clock::now();
            reload(count);
            const std::chrono::duration<double, std::micro> took =
                std::chrono::steady_clock::now() - start;
            lock.lock();
            ++figures_.reloads;
            total_ += took.count();
            figures_.maximumMicroseconds = std::max(figures_.maximumMicroseconds, took.count());
            due = std::max(due + reloadPeriod, start);
            stopped_.wait_until(lock, due, [this] { return stopping_; });
          }
        }) {}

  Figures stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stopped_.notify_all();
    thread_.join();
    figures_.meanMicroseconds = figures_.reloads ? total_ / figures_.reloads : 0;
    return figures_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;  // guarded by mutex_
  Figures figures_;        // guarded by mutex_
  double total_ = 0;       // guarded by mutex_
  std::thread thread_;
};

void report(benchmark::State& run, const Reloader::Figures& figures, double seconds) {
  run.counters["reloads_per_s"] = figures.reloads / seconds;
  run.counters["reload_mean_us"] = figures.meanMicroseconds;
  run.counters["reload_max_us"] = figures.maximumMicroseconds;
}

// One filter under a host, reloaded from a delivered configuration every period, as the
// system delivers each save.
struct RunningFilter : ProviderUnderHost<DiscardingLogSink> {
  const FilterProviderConfiguration configurations[2] = {configurationOf(unlockedState(false)),
                                                         configurationOf(unlockedState(true))};
  std::optional<Reloader> reloader;
  std::chrono::steady_clock::time_point started;

  RunningFilter() {
    host.start();
    FilterSystemHooks::deliver(provider, configurations[0]);
  }
  void startReloading() {
    started = std::chrono::steady_clock::now();
    reloader.emplace([this](std::size_t count) {
      FilterSystemHooks::deliver(provider, configurations[count % 2]);
    });
  }
  void stopReloading(benchmark::State& run) {
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started;
    report(run, reloader->stop(), seconds.count());
    reloader.reset();
  }
};

RunningFilter* filter = nullptr;

void startFilter(const benchmark::State&) { filter = new RunningFilter(); }
void stopFilter(const benchmark::State&) {
  delete filter;
  filter = nullptr;
}

// Flows of one thread, made once and sent again and again, as a busy Mac opens them.
std::vector<std::shared_ptr<FilterSocketFlow>> flowsOfThread(int thread, std::size_t count,
                                                             std::size_t blockedEvery) {
  std::vector<std::shared_ptr<FilterSocketFlow>> flows;
  for (std::size_t index = 0; index < count; ++index) {
    const std::size_t site = (static_cast<std::size_t>(thread) * count + index) % blockedDomains;
    // Allowed names walk the blocklist for every parent domain, as blocked ones do.
    const std::string host = index % blockedEvery == 0
                                 ? "www." + blockedName(site)
                                 : fmt::format("cdn.www.site{}.example{}.org", site, site % 997);
    flows.push_back(makeSocketFlow(host, 6, HostPortEndpoint{"203.0.113.1", 443}, std::nullopt));
  }
  return flows;
}

void threadArguments(benchmark::internal::Benchmark* benchmark) {
  benchmark->Threads(1)
      ->Threads(4)
      ->Threads(8)
      ->UseRealTime()
      ->Setup(startFilter)
      ->Teardown(stopFilter);
}

// New TCP flows with a host name: seven of eight allowed after the blocklist lookup, one watched.
void BM_HandleNewFlow(benchmark::State& run) {
  const auto flows = flowsOfThread(run.thread_index(), 1024, 8);
  if (run.thread_index() == 0) {
    filter->startReloading();
  }
  std::size_t next = 0;
  for (auto _ : run) {
    benchmark::DoNotOptimize(filter->provider.handleNewFlow(*flows[next]));
    next = (next + 1) % flows.size();
  }
  run.SetItemsProcessed(static_cast<std::int64_t>(run.iterations()));
  if (run.thread_index() == 0) {
    filter->stopReloading(run);
  }
}
BENCHMARK(BM_HandleNewFlow)->Apply(threadArguments);

// Outbound chunks of watched flows: each is judged again against the current state.
void BM_HandleOutboundData(benchmark::State& run) {
  const auto flows = flowsOfThread(run.thread_index(), 256, 1);
  for (const auto& flow : flows) {
    filter->provider.handleNewFlow(*flow);
  }
  std::vector<std::uint64_t> offsets(flows.size(), 0);
  const Bytes chunk(1400, 0x17);
  if (run.thread_index() == 0) {
    filter->startReloading();
  }
  std::size_t next = 0;
  for (auto _ : run) {
    benchmark::DoNotOptimize(
        filter->provider.handleOutboundData(*flows[next], offsets[next], chunk));
    offsets[next] += chunk.size();
    next = (next + 1) % flows.size();
  }
  run.SetItemsProcessed(static_cast<std::int64_t>(run.iterations()));
  if (run.thread_index() == 0) {
    filter->stopReloading(run);
  }
}
BENCHMARK(BM_HandleOutboundData)->Apply(threadArguments);

// The policy alone: what each flow pays to get the current state, with a state of the large
// list swapped in every period.
Policy* policy = nullptr;
std::optional<Reloader> policyReloader;
std::chrono::steady_clock::time_point policyStarted;

void BM_PolicyState(benchmark::State& run) {
  if (run.thread_index() == 0) {
    policy = new Policy(unlockedState(false));
    static const VantryState states[2] = {unlockedState(false), unlockedState(true)};
    policyStarted = std::chrono::steady_clock::now();
    policyReloader.emplace([](std::size_t count) { policy->replace(states[count % 2]); });
  }
  for (auto _ : run) {
    const auto& state = policy->state();
    benchmark::DoNotOptimize(state.blocksAgents());
  }
  run.SetItemsProcessed(static_cast<std::int64_t>(run.iterations()));
  if (run.thread_index() == 0) {
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - policyStarted;
    report(run, policyReloader->stop(), seconds.count());
    policyReloader.reset();
    delete policy;
  }
}
BENCHMARK(BM_PolicyState)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// Baseline: one reload's reading of a stored state of the large list, with nothing else running.
void BM_ReadStateRecord(benchmark::State& run) {
  const auto vendor = StateRecord::writing(unlockedState(false), std::nullopt);
  for (auto _ : run) {
    benchmark::DoNotOptimize(StateRecord::read(vendor));
  }
}
BENCHMARK(BM_ReadStateRecord)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantry
