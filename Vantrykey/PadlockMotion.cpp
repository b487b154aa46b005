/*
 * Turns lock changes into poses, and poses into drawn values stepped on the view clock.
 * setLocked() picks the pose, directly or through the two-step unlock() coroutine; setPose()
 * records it and move() starts the drawing towards it, while runFrames() draws until both values
 * rest. place() is the shortcut that jumps to the pose and ends the frames. Two stop sources keep
 * the lock sequence and the frame loop separately cancellable, so a new pose can redirect a
 * running loop without restarting it.
 */
#include "Vantrykey/PadlockMotion.hpp"

#include <chrono>
#include <utility>

namespace vantry {

namespace {

// Nearer than these the drawing is at rest: a hundredth of a point, a thousandth of the fade.
constexpr double offsetTolerance = 0.01;
constexpr double opennessTolerance = 0.001;

}  // namespace

PadlockMotion::PadlockMotion(QObject* parent) : QObject(parent) {}

PadlockMotion::~PadlockMotion() {
  // A pending pause or frame resumes at once and then leaves this object alone.
  stop_.request_stop();
  framesStop_.request_stop();
}

void PadlockMotion::setClock(ViewClock* clock) {
  if (clock_ != clock) {
    clock_ = clock;
    emit clockChanged();
    place();
  }
}

void PadlockMotion::setLocked(bool locked) {
  if (isLocked_ == locked) {
    return;
  }
  const bool first = !isLocked_.has_value();
  isLocked_ = locked;
  emit isLockedChanged();
  stop_.request_stop();
  // A stopped source stays stopped, so the next unlock needs a fresh one or its pause would be
  // cancelled at once.
  stop_ = std::stop_source();
  if (first) {
    // A duration of 0 makes move() place the drawing instead of animating it.
    setPose(!locked, 0, Curve::easeOut(0));
  } else if (locked) {
    setPose(false, 0, reduceMotion_ ? Curve::easeOut(0.2) : Curve::spring(0.42, 0.72));
  } else {
    motion_.emplace(unlock(stop_.get_token()));
  }
}

void PadlockMotion::setReduceMotion(bool reduceMotion) {
  if (reduceMotion_ != reduceMotion) {
    reduceMotion_ = reduceMotion;
    emit reduceMotionChanged();
    place();
  }
}

void PadlockMotion::setPose(bool open, double lift, Curve curve) {
  // The curve is not compared: the same pose with another curve leaves the running move as it is.
  if (shackleOpen_ == open && shackleLift_ == lift) {
    return;
  }
  shackleOpen_ = open;
  shackleLift_ = lift;
  curve_ = curve;
  emit poseChanged();
  move();
}

// Needs a clock; move() and the frame loop use it only while one is set.
double PadlockMotion::secondsMoving() const {
  return std::chrono::duration<double>(clock_->clock().now() - moveStart_).count();
}

void PadlockMotion::move() {
  if (clock_ == nullptr || (!curve_.springs && curve_.duration <= 0)) {
    place();
    return;
  }
  const double seconds = secondsMoving();
  // Open aims at 62, the nudge at 6 and closed at 0. Under reduced motion the offset stays 0 and
  // only the openness changes.
  const double offsetTarget = reduceMotion_ ? 0 : (shackleOpen_ ? openLift : shackleLift_);
  // Both moves are sampled at the old start time before moveStart_ is reset, which carries
  // position and speed over into the new curve.
  offsetMove_ = PadlockMove(curve_, offsetMove_.at(seconds), offsetTarget);
  opennessMove_ = PadlockMove(curve_, opennessMove_.at(seconds), shackleOpen_ ? 1 : 0);
  moveStart_ = clock_->clock().now();
  // A loop already running reads the new moves at its next frame; a second one would draw every
  // step twice.
  if (!moving_) {
    moving_ = true;
    frames_.emplace(runFrames(framesStop_.get_token()));
  }
}

void PadlockMotion::place() {
  offsetMove_ = PadlockMove::resting(reduceMotion_ ? 0 : (shackleOpen_ ? openLift : shackleLift_));
  opennessMove_ = PadlockMove::resting(shackleOpen_ ? 1 : 0);
  if (std::exchange(moving_, false)) {
    framesStop_.request_stop();
    framesStop_ = std::stop_source();
  }
  draw(offsetMove_.target(), opennessMove_.target());
}

void PadlockMotion::draw(double offset, double openness) {
  if (shackleOffset_ != offset || openness_ != openness) {
    shackleOffset_ = offset;
    openness_ = openness;
    emit drawnChanged();
  }
}

QCoro::Task<> PadlockMotion::runFrames(std::stop_token stop) {
  while (true) {
    const bool woken = co_await clock_->clock().sleep(frame, stop);
    if (!woken) {
      co_return;  // placed, or this object is gone: touch nothing
    }
    const double seconds = secondsMoving();
    if (offsetMove_.restsAt(seconds, offsetTolerance) &&
        opennessMove_.restsAt(seconds, opennessTolerance)) {
      // Resting allows a small remainder, such as 0.005 of offset, so placing lands the drawing
      // exactly on the target.
      place();
      co_return;
    }
    draw(offsetMove_.at(seconds).value, opennessMove_.at(seconds).value);
  }
}

QCoro::Task<> PadlockMotion::unlock(std::stop_token stop) {
  setPose(false, unlockNudge, reduceMotion_ ? Curve::easeOut(0.15) : Curve::spring(0.14, 1));
  if (clock_ != nullptr) {
    const bool paused = co_await clock_->clock().sleep(unlockPause, stop);
    if (!paused) {
      co_return;  // cancelled: this object may be gone, so touch nothing
    }
  }
  // Reached only if no later lock change came during the pause; without a clock it follows the
  // nudge immediately.
  setPose(true, 0, reduceMotion_ ? Curve::easeOut(0.25) : Curve::spring(0.5, 0.58));
}

}  // namespace vantry
