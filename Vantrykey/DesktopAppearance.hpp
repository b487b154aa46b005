#pragma once

#include <QDBusVariant>
#include <QObject>
#include <QVariant>

namespace vantry {

// The desktop's colour scheme and reduce-motion setting, as the drawing honours them. Read from
// the desktop portal's settings (followed while the application runs); VANTRY_COLOR_SCHEME
// ("dark" or "light") and VANTRY_REDUCE_MOTION ("1" or "0") override them.
class DesktopAppearance final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY darkChanged)
  Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY reduceMotionChanged)

 public:
  // Light and moving until told otherwise; readDesktop() asks the desktop.
  explicit DesktopAppearance(QObject* parent = nullptr);

  void readDesktop();

  bool dark() const { return dark_; }
  void setDark(bool dark);
  bool reduceMotion() const { return reduceMotion_; }
  void setReduceMotion(bool reduceMotion);

 signals:
  void darkChanged();
  void reduceMotionChanged();

 private slots:
  void portalSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

 private:
  void apply(const QString& group, const QString& key, const QVariant& value);

  bool dark_ = false;
  bool reduceMotion_ = false;
  bool darkOverridden_ = false;
  bool motionOverridden_ = false;
};

}  // namespace vantry
