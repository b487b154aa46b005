#include "Vantrykey/PadlockMotion.hpp"

namespace vantry {

PadlockMotion::PadlockMotion(QObject* parent) : QObject(parent) {}

PadlockMotion::~PadlockMotion() {
  // A pending pause resumes at once and then leaves this object alone.
  stop_.request_stop();
}

void PadlockMotion::setClock(ViewClock* clock) {
  if (clock_ != clock) {
    clock_ = clock;
    emit clockChanged();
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
  stop_ = std::stop_source();
  if (first) {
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
  }
}

void PadlockMotion::setPose(bool open, double lift, Curve curve) {
  if (shackleOpen_ == open && shackleLift_ == lift) {
    return;
  }
  shackleOpen_ = open;
  shackleLift_ = lift;
  curve_ = curve;
  emit poseChanged();
}

QCoro::Task<> PadlockMotion::unlock(std::stop_token stop) {
  setPose(false, unlockNudge, reduceMotion_ ? Curve::easeOut(0.15) : Curve::spring(0.14, 1));
  if (clock_ != nullptr) {
    const bool paused = co_await clock_->clock().sleep(unlockPause, stop);
    if (!paused) {
      co_return;  // cancelled: this object may be gone, so touch nothing
    }
  }
  setPose(true, 0, reduceMotion_ ? Curve::easeOut(0.25) : Curve::spring(0.5, 0.58));
}

}  // namespace vantry
