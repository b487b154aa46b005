#pragma once

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QObject>

namespace vantry {

// Whether the desktop's tray takes items over D-Bus (a StatusNotifierWatcher on the session bus),
// followed as the tray comes and goes: a desktop may start its tray after the application.
class TrayHost final : public QObject {
  Q_OBJECT

 public:
  static constexpr auto watcherService = "org.kde.StatusNotifierWatcher";

  explicit TrayHost(QDBusConnection bus = QDBusConnection::sessionBus());

  bool isPresent() const { return present_; }

 signals:
  void presenceChanged(bool present);

 private:
  QDBusServiceWatcher watcher_;
  bool present_;
};

}  // namespace vantry
