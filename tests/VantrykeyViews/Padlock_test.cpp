#include <gtest/gtest.h>

#include "Vantrykey/PadlockMotion.hpp"
#include "tests/VantrykeyViews/ViewHarness.hpp"

namespace vantry {
namespace {

using std::chrono::milliseconds;

// The lit pixels in the band above the body, where only the shackle is drawn.
int shacklePixels(const QImage& image) {
  int count = 0;
  for (int y = 0; y < image.height() * 150 / 370; ++y) {
    for (int x = 0; x < image.width(); ++x) {
      count += qGray(image.pixel(x, y)) > 30 ? 1 : 0;
    }
  }
  return count;
}

TEST(PanelPadlock, LockingDuringTheUnlockPauseEndsClosedOnScreen) {
  ViewHarness views;
  QQuickItem* padlock = views.load("PanelPadlock", {{"isLocked", true}, {"lockScale", 1.0}});
  ASSERT_NE(padlock, nullptr);
  auto* motion = padlock->property("motion").value<PadlockMotion*>();
  ASSERT_NE(motion, nullptr);

  padlock->setProperty("isLocked", false);
  views.time.advance(milliseconds(70));
  padlock->setProperty("isLocked", true);
  views.time.advance(milliseconds(500));
  EXPECT_FALSE(motion->shackleOpen());
  EXPECT_EQ(views.find("padlock")->property("shackleOffset").toDouble() <= 6, true);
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
  QQuickItem* padlock =
      views.load("Padlock", {{"reduceMotion", true}, {"shackleOpen", true}});
  ASSERT_NE(padlock, nullptr);
  EXPECT_EQ(padlock->property("shackleOffset").toDouble(), 0);
  EXPECT_EQ(padlock->property("openness").toDouble(), 1);
}

}  // namespace
}  // namespace vantry
