#pragma once

#include <QAnimationDriver>

#include "Vantrykey/Clock.hpp"

namespace vantry {

// Runs the QML animations on a clock's time, stepped only when told to, in place of the timer
// that otherwise ticks them about 60 times a second while any runs. isRunning() says whether
// any animation still wants frames.
class VirtualAnimationDriver final : public QAnimationDriver {
 public:
  explicit VirtualAnimationDriver(const Clock& clock) : clock_(clock) {}
  qint64 elapsed() const override { return clock_.now().count(); }

 private:
  const Clock& clock_;
};

}  // namespace vantry
