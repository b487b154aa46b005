#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <optional>
#include <stop_token>

#include "Vantrykey/Clock.hpp"
#include "Vantrykey/PadlockMotionCurve.hpp"
#include "Vantrykey/ViewClock.hpp"

namespace vantry {

// Where the padlock's shackle should be, and where it is drawn on the way there: the panel
// padlock's lock-change motion, run on the view clock. Each lock change cancels the motion still
// running, so a lock that follows an unlock quickly never ends open. While the drawing moves it
// is stepped once a frame; at rest nothing is scheduled. Main thread only.
class PadlockMotion : public QObject {
  Q_OBJECT
  Q_PROPERTY(vantry::ViewClock* clock READ clock WRITE setClock NOTIFY clockChanged)
  Q_PROPERTY(bool isLocked READ isLocked WRITE setLocked NOTIFY isLockedChanged)
  Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY reduceMotionChanged)
  Q_PROPERTY(bool shackleOpen READ shackleOpen NOTIFY poseChanged)
  Q_PROPERTY(double shackleLift READ shackleLift NOTIFY poseChanged)
  // What the drawing shows now: how far the shackle is raised (always 0 under reduced motion),
  // and how far the open shackle has faded in over the closed one (reduced motion only).
  Q_PROPERTY(double shackleOffset READ shackleOffset NOTIFY drawnChanged)
  Q_PROPERTY(double openness READ openness NOTIFY drawnChanged)

 public:
  using Curve = PadlockMotionCurve;

  // The pause between lifting the shackle and swinging it open.
  static constexpr Clock::Duration unlockPause{140};
  // How far the shackle rises when open, and when lifted before opening.
  static constexpr double openLift = 62;
  static constexpr double unlockNudge = 6;
  // How often the drawing is stepped while it moves.
  static constexpr Clock::Duration frame{16};

  explicit PadlockMotion(QObject* parent = nullptr);
  ~PadlockMotion() override;

  // The clock of the motion; without one the drawing takes each pose at once. A new clock
  // places the drawing in the current pose.
  ViewClock* clock() const { return clock_; }
  void setClock(ViewClock* clock);

  bool isLocked() const { return isLocked_.value_or(true); }
  // The first value only places the shackle; later changes move it.
  void setLocked(bool locked);
  bool reduceMotion() const { return reduceMotion_; }
  // Places the drawing in the current pose in the new manner, without moving it.
  void setReduceMotion(bool reduceMotion);

  bool shackleOpen() const { return shackleOpen_; }
  double shackleLift() const { return shackleLift_; }
  // The curve towards the current pose.
  const Curve& curve() const { return curve_; }

  double shackleOffset() const { return shackleOffset_; }
  double openness() const { return openness_; }
  // Whether the drawing is still on its way to the pose.
  bool isMoving() const { return moving_; }

 signals:
  void clockChanged();
  void isLockedChanged();
  void reduceMotionChanged();
  void poseChanged();
  void drawnChanged();

 private:
  void setPose(bool open, double lift, Curve curve);
  // Starts the drawing's move towards the current pose from where it is now.
  void move();
  // Puts the drawing at the current pose and stops its move.
  void place();
  void draw(double offset, double openness);
  double secondsMoving() const;
  QCoro::Task<> unlock(std::stop_token stop);
  QCoro::Task<> runFrames(std::stop_token stop);

  ViewClock* clock_ = nullptr;
  std::optional<bool> isLocked_;
  bool reduceMotion_ = false;
  bool shackleOpen_ = false;
  double shackleLift_ = 0;
  Curve curve_ = Curve::easeOut(0);
  std::stop_source stop_;  // of the running lock change
  std::optional<QCoro::Task<>> motion_;

  double shackleOffset_ = 0;
  double openness_ = 0;
  PadlockMove offsetMove_ = PadlockMove::resting(0);
  PadlockMove opennessMove_ = PadlockMove::resting(0);
  Clock::Duration moveStart_{0};
  bool moving_ = false;
  std::stop_source framesStop_;  // of the frames of the running move
  std::optional<QCoro::Task<>> frames_;
};

}  // namespace vantry
