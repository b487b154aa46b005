/*
 * Drives PadlockMotion through lock changes on a virtual clock and checks both the pose it decides
 * on (shackleOpen, shackleLift, curve) and the one it draws (openness, shackleOffset). The tests
 * run once with full and once with reduced motion, which changes the curves and keeps the shackle
 * from being displaced. Time is moved by hand, so the unlock pause can be checked to the
 * millisecond, and a sleeper count of zero shows that nothing is left scheduled.
 */
#include "Vantrykey/PadlockMotion.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/Support/VirtualClock.hpp"

namespace vantry {
namespace {

using std::chrono::milliseconds;
using Curve = PadlockMotion::Curve;

class PadlockMotionTest : public testing::TestWithParam<bool> {
 protected:
  // Declared in order of dependence: the clock refers to the time and the motion holds a pointer
  // to the clock, so the motion must be destroyed first.
  VirtualClock time;
  ViewClock clock{time};
  PadlockMotion motion;

  void SetUp() override {
    motion.setClock(&clock);
    motion.setReduceMotion(GetParam());
  }
  bool reduced() const { return GetParam(); }
};

// The first setLocked places the shackle with no pause, so even an unlocked start is open at once.
TEST_P(PadlockMotionTest, StartsInThePoseOfTheFirstLockWithoutMoving) {
  motion.setLocked(false);
  EXPECT_TRUE(motion.shackleOpen());
  EXPECT_EQ(motion.shackleLift(), 0);
  EXPECT_EQ(time.sleepers(), 0u);

  PadlockMotion locked;
  locked.setLocked(true);
  EXPECT_FALSE(locked.shackleOpen());
}

TEST_P(PadlockMotionTest, UnlockingLiftsPausesThenOpens) {
  motion.setLocked(true);
  motion.setLocked(false);
  EXPECT_FALSE(motion.shackleOpen());
  EXPECT_EQ(motion.shackleLift(), 6);
  EXPECT_EQ(motion.curve(), reduced() ? Curve::easeOut(0.15) : Curve::spring(0.14, 1));

  // 139 ms is still inside the pause and 139 + 1 = 140 ms ends it, which pins the boundary from
  // both sides.
  time.advance(milliseconds(139));
  EXPECT_FALSE(motion.shackleOpen());
  time.advance(milliseconds(1));
  EXPECT_TRUE(motion.shackleOpen());
  EXPECT_EQ(motion.shackleLift(), 0);
  EXPECT_EQ(motion.curve(), reduced() ? Curve::easeOut(0.25) : Curve::spring(0.5, 0.58));
}

TEST_P(PadlockMotionTest, LockingDuringTheUnlockPauseEndsClosed) {
  motion.setLocked(true);
  motion.setLocked(false);
  time.advance(milliseconds(70));
  motion.setLocked(true);
  EXPECT_EQ(motion.curve(), reduced() ? Curve::easeOut(0.2) : Curve::spring(0.42, 0.72));
  // Runs far past the 140 ms at which the cancelled opening would have come, so a wait left behind
  // would show as an open shackle.
  time.advance(milliseconds(1000));
  EXPECT_FALSE(motion.shackleOpen());
  EXPECT_EQ(motion.shackleLift(), 0);
  EXPECT_EQ(time.sleepers(), 0u);
}

// The drawn shackle travels, lands exactly on the pose, and then nothing is scheduled any more.
TEST_P(PadlockMotionTest, TheDrawingMovesToThePoseAndThenRests) {
  const double openOffset = reduced() ? 0 : PadlockMotion::openLift;
  struct Step {
    bool locked;
    milliseconds midway;  // when the drawing is well on its way
    double offset;
    double openness;
  };
  motion.setLocked(true);
  // Opening starts after the pause, so its midpoint is counted from there; locking has no pause
  // and needs just the 48 ms.
  const milliseconds opening = PadlockMotion::unlockPause + milliseconds(48);
  for (const Step& step :
       {Step{false, opening, openOffset, 1}, Step{true, milliseconds(48), 0, 0}}) {
    SCOPED_TRACE(step.locked ? "locking" : "unlocking");
    const double before = motion.openness();
    motion.setLocked(step.locked);
    time.advance(step.midway);
    EXPECT_TRUE(motion.isMoving());
    EXPECT_GT(std::abs(motion.openness() - before), 0.05);
    EXPECT_GT(std::abs(motion.openness() - step.openness), 0.05);
    time.advance(milliseconds(3000));
    EXPECT_EQ(motion.shackleOffset(), step.offset);
    EXPECT_EQ(motion.openness(), step.openness);
    EXPECT_FALSE(motion.isMoving());
    EXPECT_EQ(time.sleepers(), 0u);
  }
}

// Without a clock, or when reduced motion is switched, the drawing takes the pose at once.
TEST_P(PadlockMotionTest, PlacesThePoseWhereItCannotMove) {
  PadlockMotion unclocked;
  unclocked.setReduceMotion(reduced());
  unclocked.setLocked(true);
  unclocked.setLocked(false);
  EXPECT_EQ(unclocked.shackleOffset(), reduced() ? 0 : PadlockMotion::openLift);
  EXPECT_EQ(unclocked.openness(), 1);

  motion.setLocked(true);
  motion.setLocked(false);
  time.advance(milliseconds(200));
  ASSERT_TRUE(motion.isMoving());
  motion.setReduceMotion(!reduced());
  EXPECT_FALSE(motion.isMoving());
  // The expectation is the reverse of the earlier one because the setting was just flipped: a run
  // that began reduced now shows the full lift.
  EXPECT_EQ(motion.shackleOffset(), reduced() ? PadlockMotion::openLift : 0);
  EXPECT_EQ(motion.openness(), 1);
  EXPECT_EQ(time.sleepers(), 0u);
}

TEST_P(PadlockMotionTest, AnUnlockAfterACancelledOneStillOpens) {
  motion.setLocked(true);
  motion.setLocked(false);
  motion.setLocked(true);
  motion.setLocked(false);
  time.advance(milliseconds(140));
  EXPECT_TRUE(motion.shackleOpen());
}

TEST_P(PadlockMotionTest, DestroyedDuringThePauseLeavesNothingWaiting) {
  {
    PadlockMotion shortLived;
    shortLived.setClock(&clock);
    shortLived.setLocked(true);
    shortLived.setLocked(false);
    EXPECT_GT(time.sleepers(), 0u);
  }
  EXPECT_EQ(time.sleepers(), 0u);
  // Passes the end of the pause, when a leftover wait would resume on the destroyed object.
  time.advance(milliseconds(200));
}

INSTANTIATE_TEST_SUITE_P(Motion, PadlockMotionTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "Reduced" : "Full"; });

}  // namespace
}  // namespace vantry
