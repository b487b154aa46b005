// Many threads of flows against continuous reloads and restarts of the filter. Meant for the
// ThreadSanitizer build, which reports any data race or lock-order inversion; the test itself
// checks that every verdict and log line agrees with a state that was current while it was made.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>

#include "Platform/ContentFilter/ConfigurationFile.hpp"
#include "VantryCore/StateRecord.hpp"
#include "tests/Support/ScriptedFlowSource.hpp"
#include "tests/VantryCore/ClientHelloBuilder.hpp"
#include "tests/VantryCore/QuicInitialBuilder.hpp"
#include "tests/VantryFilter/ProviderUnderHost.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;
using Generation = std::uint64_t;

// Every reload installs the state of the next generation. Consecutive generations differ in the
// lock, each blocks a domain of its own, and the domain count tells the generation apart from
// its neighbours in the "state" line.
constexpr Generation paddingCycle = 4;
bool lockedIn(Generation generation) { return generation % 2 == 1; }
bool agentsIn(Generation generation) { return generation / 2 % 2 == 1; }
std::string ownDomain(Generation generation) { return fmt::format("g{}.example", generation); }
constexpr const char* sharedDomain = "always.example";

VantryState stateOf(Generation generation) {
  std::vector<Domain> domains{*Domain::make(sharedDomain), *Domain::make(ownDomain(generation))};
  for (Generation pad = 0; pad < generation % paddingCycle; ++pad) {
    domains.push_back(*Domain::make(fmt::format("pad{}.example", pad)));
  }
  const auto lock =
      lockedIn(generation) ? Lock::locked(0.0, std::nullopt) : Lock::unlocked(std::nullopt);
  return VantryState(lock, Blocklist(std::move(domains)), agentsIn(generation));
}

bool blocks(Generation generation, std::string_view name) {
  return name == sharedDomain || name == "www.always.example" || name == ownDomain(generation);
}

const char* boolText(bool value) { return value ? "true" : "false"; }

// Hands each thread the flow lines it wrote itself, and follows the generations the filter has
// reloaded from its "state" lines.
class StressLogSink final : public LogSink {
 public:
  void write(LogLevel, std::string_view, std::string_view category,
             std::string_view message) override {
    if (category == "flow") {
      if (message.starts_with("decision ") || message.starts_with("watch ")) {
        linesOfThisThread().emplace_back(message);
      }
      return;
    }
    std::lock_guard lock(mutex_);
    stateLines_.emplace_back(message);
    // Only the generation being installed or the one before it can be reloaded now.
    const Generation next = reloaded_ + 1;
    const auto expected =
        fmt::format("state from=stored locked={} agents={} domains={}", boolText(lockedIn(next)),
                    boolText(agentsIn(next)), stateOf(next).blocklist().size());
    if (message == expected) {
      reloaded_ = next;
      changed_.notify_all();
    }
  }

  static std::vector<std::string> takeLinesOfThisThread() {
    return std::exchange(linesOfThisThread(), {});
  }

  // Waits until the filter has reloaded `generation`.
  bool awaitReload(Generation generation, std::chrono::seconds patience) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return reloaded_ >= generation; });
  }
  std::vector<std::string> stateLines() const {
    std::lock_guard lock(mutex_);
    return stateLines_;
  }

 private:
  static std::vector<std::string>& linesOfThisThread() {
    thread_local std::vector<std::string> lines;
    return lines;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Generation reloaded_ = 0;              // guarded by mutex_
  std::vector<std::string> stateLines_;  // guarded by mutex_
};

// What one call gave: its verdict and the flow lines it wrote.
template <class Verdict>
struct Answer {
  Verdict verdict;
  std::vector<std::string> lines;
  bool operator==(const Answer&) const = default;
};

std::string describe(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    text += "\n  " + line;
  }
  return text.empty() ? " (no lines)" : text;
}

class FilterDataProviderStressTest : public ::testing::Test,
                                     protected ProviderUnderHost<StressLogSink> {
 protected:
  static constexpr unsigned flowThreads = 8;
  static constexpr auto duration = 2s;
  // What a run must have exercised before it ends.
  static constexpr Generation minimumReloads = 10;
  static constexpr unsigned minimumRestarts = 5;
  static constexpr std::uint64_t minimumCalls = 1000;

  struct Window {
    Generation first;
    Generation last;
  };

  void SetUp() override {
    install(0);
    ASSERT_EQ(host.start(), std::nullopt);
    ASSERT_TRUE(log->awaitReload(0, 10s));
  }

  void install(Generation generation) {
    written = generation;
    const StoredFilterConfiguration stored{
        FilterProviderConfiguration{true, false, "com.korvane.vantrykey.filter",
                                    StateRecord::writing(stateOf(generation), std::nullopt)},
        "Vantrykey", true};
    ASSERT_EQ(ConfigurationFile(directory.path()).write(stored), std::nullopt);
  }

  // The generations that may have been current at some moment of `call`: none is older than the
  // one confirmed before it began, none newer than the last one written when it ended. Reloads
  // happen in order, so the state copied during the call is one of these.
  template <class Call>
  auto during(Call&& call) {
    const Generation first = confirmed.load();
    auto verdict = call();
    return std::pair(Window{first, written.load()},
                     Answer<decltype(verdict)>{verdict, StressLogSink::takeLinesOfThisThread()});
  }

  // Records a mismatch unless some generation of the window explains the answer.
  template <class Verdict, class Expected>
  void check(const char* what, Window window, const Answer<Verdict>& answer, Expected&& expected) {
    for (Generation generation = window.first; generation <= window.last; ++generation) {
      if (expected(generation) == answer) {
        return;
      }
    }
    ++mismatches;
    std::lock_guard lock(reportMutex);
    if (reports.size() < 5) {
      reports.push_back(fmt::format("{} in generations {}..{}:{}", what, window.first, window.last,
                                    describe(answer.lines)));
    }
  }

  std::string decisionLine(const FilterFlow& flow, const std::string& subject, bool drop,
                           Generation generation) const {
    return fmt::format(
        "decision flow={} {} verdict={} locked={} agents={} pid=nil webKitCheck=nil {}",
        flow.identifier.uuidString(), subject, drop ? "drop" : "allow",
        boolText(lockedIn(generation)), boolText(agentsIn(generation)),
        drop ? "origin=skipped" : "origin=nonGUI why=unidentified");
  }
  std::string watchLine(const FilterFlow& flow, const std::string& subject) const {
    return fmt::format("watch flow={} {}", flow.identifier.uuidString(), subject);
  }

  // A named flow's answer under a generation, as verdicts of either kind: what it is when the
  // state blocks the name and locks, or the outcome "watch" otherwise.
  enum class Judged { allow, drop, dropIfGUI, watch };
  static Judged judge(Generation generation, const std::string& name, bool quic) {
    if (!blocks(generation, name)) {
      return Judged::allow;
    }
    if (lockedIn(generation)) {
      return agentsIn(generation) ? Judged::drop : Judged::dropIfGUI;
    }
    return quic ? Judged::dropIfGUI : Judged::watch;
  }

  // The answer to a named flow's call under a generation, given the answer it gets when the
  // flow is watched (never, over QUIC).
  template <class Verdict>
  Answer<Verdict> judgedAnswer(Generation generation, const FilterFlow& flow,
                               const std::string& name, const std::string& subject,
                               Answer<Verdict> watched, bool quic = false) const {
    switch (judge(generation, name, quic)) {
      case Judged::allow:
        return {Verdict::allow(), {}};
      case Judged::drop:
        return {Verdict::drop(), {decisionLine(flow, subject, true, generation)}};
      case Judged::dropIfGUI:
        return {Verdict::allow(), {decisionLine(flow, subject, false, generation)}};
      case Judged::watch:
        break;
    }
    return watched;
  }

  void runFlows(unsigned seed, const std::atomic<bool>& stopped);
  void watch(const FilterFlow& flow, const std::string& subject, const std::string& name,
             std::uint64_t offset, std::uint64_t stopsEndedBefore, std::mt19937& random);

  std::atomic<Generation> written = 0;    // the newest generation whose save has begun
  std::atomic<Generation> confirmed = 0;  // the newest generation the filter has reloaded
  std::atomic<std::uint64_t> stopsBegun = 0;
  std::atomic<std::uint64_t> stopsEnded = 0;

  std::atomic<std::uint64_t> calls = 0;
  std::atomic<std::uint64_t> mismatches = 0;
  std::mutex reportMutex;
  std::vector<std::string> reports;  // guarded by reportMutex
};

void FilterDataProviderStressTest::runFlows(unsigned seed, const std::atomic<bool>& stopped) {
  std::mt19937 random(seed);
  while (!stopped) {
    const Generation now = confirmed.load();
    const std::string names[] = {sharedDomain, "www.always.example", ownDomain(now),
                                 ownDomain(now + 1), "open.example"};
    const std::string name = names[random() % std::size(names)];
    const std::uint64_t stopsEndedBefore = stopsEnded.load();
    switch (random() % 4) {
      case 0: {  // a TLS flow with a host name: judged at once, perhaps watched, else peeked
        const auto flow = makeSocketFlow(name, 6, HostPortEndpoint{"203.0.113.1", 443}, {});
        const std::string subject = fmt::format("name={} from=host carrier=tcp", name);
        const auto [window, answer] = during([&] { return provider.handleNewFlow(*flow); });
        const Answer<NewFlowVerdict> watched{
            NewFlowVerdict::filterData(false, 0, true, InspectedFlow::newFlowPeekBytes),
            {watchLine(*flow, subject)}};
        check("new TCP flow", window, answer, [&](Generation generation) {
          if (judge(generation, name, false) == Judged::allow) {
            return Answer<NewFlowVerdict>{
                NewFlowVerdict::filterData(false, 0, true, ServerNamePeek::initialBytes), {}};
          }
          return judgedAnswer(generation, *flow, name, subject, watched);
        });
        if (answer.lines.size() == 1 && answer.lines[0].starts_with("watch ")) {
          watch(*flow, subject, name, 0, stopsEndedBefore, random);
        }
        break;
      }
      case 1: {  // a QUIC flow with a host name, or without one: its Initial is read
        const bool named = random() % 2 == 0;
        const auto flow = makeSocketFlow(named ? std::optional(name) : std::nullopt, 17,
                                         HostPortEndpoint{"203.0.113.1", 443}, {});
        const std::string subject = fmt::format("name={} from=host carrier=quic", name);
        const Answer<NewFlowVerdict> peekInitial{
            NewFlowVerdict::filterData(false, 0, true, InspectedFlow::datagramPeekBytes), {}};
        const auto [window, answer] = during([&] { return provider.handleNewFlow(*flow); });
        check("new QUIC flow", window, answer, [&](Generation generation) {
          using A = Answer<NewFlowVerdict>;
          const Judged judged = named ? judge(generation, name, true) : Judged::allow;
          if (judged == Judged::allow) {
            return peekInitial;
          }
          const bool drop = judged == Judged::drop;
          return A{drop ? NewFlowVerdict::drop() : NewFlowVerdict::allow(),
                   {decisionLine(*flow, subject, drop, generation)}};
        });
        if (answer != peekInitial) {
          break;
        }
        wire::QuicPacketBuilder initial;
        initial.frames = wire::QuicFrames()
                             .crypto(0, wire::ClientHelloBuilder{}.serverName(name).handshake())
                             .bytes;
        initial.paddedTo = 1200;
        const Bytes datagram = initial.packet();
        const std::string serverName = fmt::format("name={} from=sni carrier=quic", name);
        const auto [datagramWindow, verdict] =
            during([&] { return provider.handleOutboundData(*flow, 0, datagram); });
        ++calls;
        const bool maybeCleared = stopsBegun.load() > stopsEndedBefore;
        check("QUIC Initial", datagramWindow, verdict, [&](Generation generation) {
          if (maybeCleared && verdict == Answer<DataVerdict>{DataVerdict::allow(), {}}) {
            return verdict;  // a stop emptied the table first
          }
          return judgedAnswer(generation, *flow, name, serverName, Answer<DataVerdict>{}, true);
        });
        break;
      }
      default: {  // a TLS flow without a host name: its ClientHello is peeked at
        const auto flow = makeSocketFlow(std::nullopt, 6, HostPortEndpoint{"203.0.113.1", 443}, {});
        const auto [newWindow, peek] = during([&] { return provider.handleNewFlow(*flow); });
        ++calls;
        const Answer<NewFlowVerdict> peekHello{
            NewFlowVerdict::filterData(false, 0, true, ServerNamePeek::initialBytes), {}};
        if (peek != peekHello) {
          check("hostless TLS flow", newWindow, peek, [&](Generation) { return peekHello; });
          break;
        }
        const Bytes hello = wire::ClientHelloBuilder{}.serverName(name).record();
        const std::string subject = fmt::format("name={} from=sni carrier=tcp", name);
        const auto [window, answer] =
            during([&] { return provider.handleOutboundData(*flow, 0, hello); });
        const bool maybeCleared = stopsBegun.load() > stopsEndedBefore;
        const Answer<DataVerdict> watched{
            DataVerdict::passAndPeek(static_cast<std::int64_t>(hello.size()),
                                     InspectedFlow::watchPeekBytes),
            {watchLine(*flow, subject)}};
        check("ClientHello", window, answer, [&](Generation generation) {
          if (maybeCleared && answer == Answer<DataVerdict>{DataVerdict::allow(), {}}) {
            return answer;  // a stop emptied the table first
          }
          return judgedAnswer(generation, *flow, name, subject, watched);
        });
        if (answer.lines.size() == 1 && answer.lines[0].starts_with("watch ")) {
          watch(*flow, subject, name, hello.size(), stopsEndedBefore, random);
        }
        break;
      }
    }
    ++calls;
  }
}

// Sends a watched flow's later chunks, each judged again, until the filter ends the inspection
// or the flow completes.
void FilterDataProviderStressTest::watch(const FilterFlow& flow, const std::string& subject,
                                         const std::string& name, std::uint64_t offset,
                                         std::uint64_t stopsEndedBefore, std::mt19937& random) {
  const Bytes chunk(64, 0x17);
  for (unsigned chunks = random() % 6; chunks > 0; --chunks) {
    const auto [window, answer] =
        during([&] { return provider.handleOutboundData(flow, offset, chunk); });
    ++calls;
    const bool maybeCleared = stopsBegun.load() > stopsEndedBefore;
    const Answer<DataVerdict> watched{DataVerdict::passAndPeek(64, InspectedFlow::watchPeekBytes),
                                      {}};
    check("watched chunk", window, answer, [&](Generation generation) {
      if (maybeCleared && answer == Answer<DataVerdict>{DataVerdict::allow(), {}}) {
        return answer;  // a stop emptied the table first
      }
      return judgedAnswer(generation, flow, name, subject, watched);
    });
    if (!std::holds_alternative<DataVerdict::PassAndPeek>(answer.verdict.value)) {
      return;
    }
    offset += chunk.size();
  }
  const auto [window, answer] = during([&] { return provider.handleOutboundDataComplete(flow); });
  check("completion", window, answer, [](Generation) {
    return Answer<DataVerdict>{DataVerdict::allow(), {}};
  });
  const auto [afterWindow, after] =
      during([&] { return provider.handleOutboundData(flow, offset, chunk); });
  check("chunk after completion", afterWindow, after, [](Generation) {
    return Answer<DataVerdict>{DataVerdict::allow(), {}};
  });
  calls += 2;
}

TEST_F(FilterDataProviderStressTest, EveryDecisionMatchesAStateCurrentWhileItWasMade) {
  // A deadlock would hang the run; end it with a clear message instead.
  std::promise<void> finished;
  std::thread watchdog([done = finished.get_future()] {
    if (done.wait_for(120s) == std::future_status::timeout) {
      std::fputs("stress test: no progress for 120 s, deadlocked\n", stderr);
      std::abort();
    }
  });

  // The run lasts at least `duration`, and on a loaded machine until it has done what it claims
  // to exercise: enough reloads, restarts and calls.
  std::atomic<bool> stopped = false;
  std::atomic<bool> lostReload = false;
  std::atomic<unsigned> restarts = 0;
  std::thread reloader([&] {
    for (Generation generation = 1; !stopped; ++generation) {
      install(generation);
      // A save while the filter is stopped is reloaded when it starts again.
      if (!log->awaitReload(generation, 10s)) {
        lostReload = true;
        return;
      }
      confirmed = generation;
    }
  });
  std::thread restarter([&] {
    std::mt19937 random(7);
    while (!stopped) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 20));
      ++stopsBegun;
      host.stop(FilterStopReason::userInitiated);
      ++stopsEnded;
      EXPECT_EQ(host.start(), std::nullopt);
      ++restarts;
    }
  });
  std::vector<std::thread> flows;
  for (unsigned thread = 0; thread < flowThreads; ++thread) {
    flows.emplace_back([this, thread, &stopped] { runFlows(thread + 1, stopped); });
  }
  const auto minimumEnd = std::chrono::steady_clock::now() + duration;
  while (!lostReload &&
         (std::chrono::steady_clock::now() < minimumEnd || confirmed.load() <= minimumReloads ||
          restarts.load() <= minimumRestarts || calls.load() <= minimumCalls)) {
    std::this_thread::sleep_for(10ms);
  }
  stopped = true;
  for (auto& thread : flows) {
    thread.join();
  }
  restarter.join();
  reloader.join();
  finished.set_value();
  watchdog.join();

  EXPECT_FALSE(lostReload) << "generation " << written.load()
                           << " was saved but never reloaded; state lines:"
                           << describe(log->stateLines());
  EXPECT_EQ(mismatches.load(), 0u) << "first mismatches:" << describe(reports);
  // The run must have exercised what it claims to.
  EXPECT_GT(confirmed.load(), minimumReloads);
  EXPECT_GT(restarts.load(), minimumRestarts);
  EXPECT_GT(calls.load(), minimumCalls);
  std::printf("stress: %llu calls, %llu reloads, %u restarts\n",
              static_cast<unsigned long long>(calls.load()),
              static_cast<unsigned long long>(confirmed.load()), restarts.load());
}

}  // namespace
}  // namespace vantry
