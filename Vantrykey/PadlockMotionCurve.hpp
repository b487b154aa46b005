#pragma once

namespace vantry {

// How a drawn value of the padlock moves to a new target: a spring of a response (seconds) and a
// damping fraction (above 0, at most 1), or an ease-out of a duration (seconds).
struct PadlockMotionCurve {
  bool springs;
  double response;         // springs only
  double dampingFraction;  // springs only
  double duration;         // ease-out only

  static PadlockMotionCurve spring(double response, double dampingFraction) {
    return {true, response, dampingFraction, 0};
  }
  static PadlockMotionCurve easeOut(double duration) { return {false, 0, 0, duration}; }
  bool operator==(const PadlockMotionCurve&) const = default;
};

// One move of a value along a curve, from where it is and at the speed it has, so a target that
// changes mid-motion carries on smoothly. Solved in closed form: the value at a time does not
// depend on how often it is asked for.
class PadlockMove {
 public:
  struct Point {
    double value;
    double velocity;  // per second
  };

  // A move that has already come to rest at the value.
  static PadlockMove resting(double value);
  PadlockMove(PadlockMotionCurve curve, Point from, double to);

  // Where the move is after this many seconds.
  Point at(double seconds) const;
  // Whether it has come to rest at its target by then: nearer than the tolerance (in units of
  // the value) and too slow to leave that band again.
  bool restsAt(double seconds, double tolerance) const;
  double target() const { return to_; }

 private:
  PadlockMotionCurve curve_;
  Point from_;
  double to_;
};

}  // namespace vantry
