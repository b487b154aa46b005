#pragma once

#include <optional>
#include <stop_token>

#include <QObject>
#include <QCoro/QCoroTask>

#include "Vantrykey/Clock.hpp"
#include "Vantrykey/ViewClock.hpp"

namespace vantry {

// Where the padlock's shackle should be, and how the drawing gets there: the panel padlock's
// lock-change motion. Each lock change cancels the motion still running, so a lock that follows
// an unlock quickly never ends open. The drawing animates towards each pose with the curve given
// with it. Main thread only.
class PadlockMotion : public QObject {
  Q_OBJECT
  Q_PROPERTY(vantry::ViewClock* clock READ clock WRITE setClock NOTIFY clockChanged)
  Q_PROPERTY(bool isLocked READ isLocked WRITE setLocked NOTIFY isLockedChanged)
  Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY reduceMotionChanged)
  Q_PROPERTY(bool shackleOpen READ shackleOpen NOTIFY poseChanged)
  Q_PROPERTY(double shackleLift READ shackleLift NOTIFY poseChanged)
  // The curve towards the current pose: a spring with a response (seconds) and a damping
  // fraction, or an ease-out of a duration (seconds).
  Q_PROPERTY(bool springs READ springs NOTIFY poseChanged)
  Q_PROPERTY(double response READ response NOTIFY poseChanged)
  Q_PROPERTY(double dampingFraction READ dampingFraction NOTIFY poseChanged)
  Q_PROPERTY(double duration READ duration NOTIFY poseChanged)

 public:
  struct Curve {
    bool springs;
    double response;         // springs only
    double dampingFraction;  // springs only
    double duration;         // ease-out only
    static Curve spring(double response, double dampingFraction) {
      return {true, response, dampingFraction, 0};
    }
    static Curve easeOut(double duration) { return {false, 0, 0, duration}; }
    bool operator==(const Curve&) const = default;
  };

  // The pause between lifting the shackle and swinging it open.
  static constexpr Clock::Duration unlockPause{140};
  // How far the shackle rises when open, and when lifted before opening.
  static constexpr double openLift = 62;
  static constexpr double unlockNudge = 6;

  explicit PadlockMotion(QObject* parent = nullptr);
  ~PadlockMotion() override;

  // The clock of the unlock pause; without one the shackle opens at once.
  ViewClock* clock() const { return clock_; }
  void setClock(ViewClock* clock);

  bool isLocked() const { return isLocked_.value_or(true); }
  // The first value only places the shackle; later changes move it.
  void setLocked(bool locked);
  bool reduceMotion() const { return reduceMotion_; }
  void setReduceMotion(bool reduceMotion);

  bool shackleOpen() const { return shackleOpen_; }
  double shackleLift() const { return shackleLift_; }
  const Curve& curve() const { return curve_; }
  bool springs() const { return curve_.springs; }
  double response() const { return curve_.response; }
  double dampingFraction() const { return curve_.dampingFraction; }
  double duration() const { return curve_.duration; }

 signals:
  void clockChanged();
  void isLockedChanged();
  void reduceMotionChanged();
  void poseChanged();

 private:
  void setPose(bool open, double lift, Curve curve);
  QCoro::Task<> unlock(std::stop_token stop);

  ViewClock* clock_ = nullptr;
  std::optional<bool> isLocked_;
  bool reduceMotion_ = false;
  bool shackleOpen_ = false;
  double shackleLift_ = 0;
  Curve curve_ = Curve::easeOut(0);
  std::stop_source stop_;
  std::optional<QCoro::Task<>> motion_;
};

}  // namespace vantry
