#include "Vantrykey/PadlockMotionCurve.hpp"

#include <cmath>
#include <numbers>

namespace vantry {

PadlockMove PadlockMove::resting(double value) {
  return PadlockMove(PadlockMotionCurve::easeOut(0), {value, 0}, value);
}

PadlockMove::PadlockMove(PadlockMotionCurve curve, Point from, double to)
    : curve_(curve), from_(from), to_(to) {}

PadlockMove::Point PadlockMove::at(double seconds) const {
  if (!curve_.springs) {
    if (seconds >= curve_.duration) {
      return {to_, 0};
    }
    // Quadratic ease-out: full speed at the start, none at the end.
    const double left = 1 - seconds / curve_.duration;
    const double distance = to_ - from_.value;
    return {to_ - distance * left * left, 2 * distance * left / curve_.duration};
  }
  // A damped spring pulling the displacement from the target back to zero.
  const double omega = 2 * std::numbers::pi / curve_.response;
  const double zeta = curve_.dampingFraction;
  const double d0 = from_.value - to_;
  const double v0 = from_.velocity;
  const double decay = std::exp(-zeta * omega * seconds);
  if (zeta >= 1) {  // critically damped
    const double c = v0 + omega * d0;
    return {to_ + decay * (d0 + c * seconds), decay * (v0 - omega * c * seconds)};
  }
  const double omegaD = omega * std::sqrt(1 - zeta * zeta);
  const double b = (v0 + zeta * omega * d0) / omegaD;
  const double cosine = std::cos(omegaD * seconds);
  const double sine = std::sin(omegaD * seconds);
  return {to_ + decay * (d0 * cosine + b * sine),
          decay * (v0 * cosine - (zeta * omega * b + omegaD * d0) * sine)};
}

bool PadlockMove::restsAt(double seconds, double tolerance) const {
  if (!curve_.springs) {
    return seconds >= curve_.duration;
  }
  const Point point = at(seconds);
  // A speed of tolerance times the spring's angular frequency carries it about the tolerance
  // further before the spring turns it round.
  const double omega = 2 * std::numbers::pi / curve_.response;
  return std::abs(point.value - to_) < tolerance && std::abs(point.velocity) < tolerance * omega;
}

}  // namespace vantry
