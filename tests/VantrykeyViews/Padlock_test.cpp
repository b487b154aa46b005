#include <gtest/gtest.h>

#include <vector>

#include "Vantrykey/PadlockMotion.hpp"
#include "tests/VantrykeyViews/ViewHarness.hpp"

namespace vantry {
namespace {

using std::chrono::milliseconds;

// The lit pixels of the rows from first to last (not included).
int litPixels(const QImage& image, int first, int last) {
  int count = 0;
  for (int y = first; y < last; ++y) {
    for (int x = 0; x < image.width(); ++x) {
      count += qGray(image.pixel(x, y)) > 30 ? 1 : 0;
    }
  }
  return count;
}

// The lit pixels in the band above the body, where only the shackle is drawn.
int shacklePixels(const QImage& image) { return litPixels(image, 0, image.height() * 150 / 370); }

// The lit pixels in the rows only an open shackle reaches.
int raisedShacklePixels(const QImage& image) {
  return litPixels(image, 0, image.height() * 60 / 370);
}

// Each lock change ends, in virtual time, with the shackle drawn in its pose, and then nothing
// animates or waits any more: an idle application is not woken.
TEST(PanelPadlock, EachLockChangeEndsInItsPoseOnScreen) {
  struct Case {
    const char* name;
    std::vector<bool> locks;  // the first places the padlock, the others move it
    bool endsOpen;
  };
  const Case cases[] = {
      {"locking", {false, true}, false},
      {"unlocking", {true, false}, true},
      {"locking during the unlock pause", {true, false, true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewHarness views;
    QQuickItem* padlock =
        views.load("PanelPadlock", {{"isLocked", c.locks[0]}, {"lockScale", 1.0}});
    ASSERT_NE(padlock, nullptr);
    auto* motion = padlock->property("motion").value<PadlockMotion*>();
    ASSERT_NE(motion, nullptr);
    for (std::size_t i = 1; i < c.locks.size(); ++i) {
      padlock->setProperty("isLocked", c.locks[i]);
      views.advance(milliseconds(70));
    }
    EXPECT_TRUE(motion->isMoving());
    views.advance(milliseconds(3000));

    EXPECT_EQ(motion->shackleOpen(), c.endsOpen);
    EXPECT_EQ(views.find("padlock")->property("shackleOffset").toDouble(),
              c.endsOpen ? PadlockMotion::openLift : 0);
    const int raised = raisedShacklePixels(views.grab());
    if (c.endsOpen) {
      EXPECT_GT(raised, 1000);
    } else {
      EXPECT_EQ(raised, 0);
    }
    EXPECT_FALSE(motion->isMoving());
    EXPECT_EQ(views.time.sleepers(), 0u);
    EXPECT_FALSE(views.animating());
  }
}

TEST(Padlock, AnUnpairedPadlockHasNoShackleAndHalfOpacity) {
  {
    ViewHarness views;
    ASSERT_NE(views.load("Padlock", {{"isPaired", true}}), nullptr);
    EXPECT_GT(shacklePixels(views.grab()), 1000);
  }
  ViewHarness views;
  QQuickItem* unpaired = views.load("Padlock", {{"isPaired", false}});
  ASSERT_NE(unpaired, nullptr);
  EXPECT_DOUBLE_EQ(unpaired->opacity(), 0.5);
  const QImage image = views.grab();
  EXPECT_EQ(shacklePixels(image), 0);
}

TEST(Padlock, ReducedMotionCrossFadesInPlaceOfMoving) {
  ViewHarness views;
  QQuickItem* padlock = views.load("Padlock", {{"reduceMotion", true}, {"shackleOpen", true}});
  ASSERT_NE(padlock, nullptr);
  EXPECT_EQ(padlock->property("shackleOffset").toDouble(), 0);
  EXPECT_EQ(padlock->property("openness").toDouble(), 1);
}

}  // namespace
}  // namespace vantry
