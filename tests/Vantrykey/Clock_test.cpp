#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <vector>

#include "Vantrykey/QtClock.hpp"
#include "tests/Support/VirtualClock.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;

// Clock and log are held by reference and must outlive the task. A QCoro task runs at once up to
// its first suspension, so the sleep is already registered when this call returns.
QCoro::Task<> sleepAndRecord(Clock& clock, Clock::Duration d, std::stop_token stop,
                             std::vector<std::pair<int, bool>>& log, int id) {
  const bool woke = co_await clock.sleep(d, stop);
  log.emplace_back(id, woke);
}

TEST(VirtualClock, WakesSleepersInDueOrderOnlyWhenTimeReachesThem) {
  VirtualClock clock;
  std::vector<std::pair<int, bool>> log;
  auto a = sleepAndRecord(clock, 2000ms, {}, log, 1);
  auto b = sleepAndRecord(clock, 500ms, {}, log, 2);
  auto c = sleepAndRecord(clock, 2000ms, {}, log, 3);
  clock.advance(499ms);
  EXPECT_TRUE(log.empty());
  clock.advance(1ms);
  EXPECT_EQ(log, (std::vector<std::pair<int, bool>>{{2, true}}));
  clock.advance(1500ms);
  // Sleepers 1 and 3 are both due at 2000 ms and wake in the order they started.
  EXPECT_EQ(log, (std::vector<std::pair<int, bool>>{{2, true}, {1, true}, {3, true}}));
  EXPECT_EQ(clock.now(), 2000ms);
  EXPECT_EQ(clock.sleepers(), 0u);
}

QCoro::Task<int> tick(Clock& clock, int times) {
  int ticks = 0;
  for (int i = 0; i < times; ++i) {
    const bool slept = co_await clock.sleep(5s);
    if (!slept) {
      break;
    }
    ++ticks;
  }
  co_return ticks;
}

TEST(VirtualClock, SleepsStartedByAWokenSleeperFallDueInTheSameAdvance) {
  VirtualClock clock;
  auto ticking = tick(clock, 10);
  // Nine sleeps end by 45 s and the tenth is due at 50 s. This holds only if each new sleep counts
  // from the moment the last one fell due, not from the end of the advance.
  clock.advance(49s);
  EXPECT_FALSE(ticking.isReady());
  clock.advance(1s);
  ASSERT_TRUE(ticking.isReady());
  EXPECT_EQ(QCoro::waitFor(ticking), 10);
}

TEST(VirtualClock, AStopEndsTheSleepAtOnceWithFalse) {
  VirtualClock clock;
  std::vector<std::pair<int, bool>> log;
  std::stop_source stop;
  auto a = sleepAndRecord(clock, 2000ms, stop.get_token(), log, 1);
  // The sleeper resumes inside this call, without any advance.
  stop.request_stop();
  EXPECT_EQ(log, (std::vector<std::pair<int, bool>>{{1, false}}));
  EXPECT_EQ(clock.sleepers(), 0u);
  // The token is already stopped, so this sleep ends at once and leaves nothing for the later
  // advance to wake.
  auto b = sleepAndRecord(clock, 2000ms, stop.get_token(), log, 2);
  EXPECT_EQ(log.back(), std::make_pair(2, false));
  clock.advance(1h);
  EXPECT_EQ(log.size(), 2u);
}

TEST(QtClock, SleepsOnTheEventLoopAndStopsEarly) {
  QtClock clock;
  std::vector<std::pair<int, bool>> log;
  std::stop_source stop;
  auto longSleep = sleepAndRecord(clock, 1h, stop.get_token(), log, 1);
  auto shortSleep = sleepAndRecord(clock, 1ms, {}, log, 2);
  // Runs the event loop only until the short sleep ends, with the one-hour sleep still pending.
  QCoro::waitFor(shortSleep);
  EXPECT_EQ(log, (std::vector<std::pair<int, bool>>{{2, true}}));
  stop.request_stop();
  EXPECT_EQ(log.back(), std::make_pair(1, false));
  EXPECT_GE(clock.now(), 1ms);
}

}  // namespace
}  // namespace vantry
