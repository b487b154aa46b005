#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QMap>
#include <QStringList>

namespace vantry {

// systemd's Manager and its units on a bus, as far as the filter's activations use them, with
// systemd's answers and errors: LoadUnit (an unknown name loads as "not-found"), StartUnit and
// RestartUnit (a job that takes the unit through its states and ends with JobRemoved),
// Subscribe, and the units' properties. Like systemd, it announces changes only once a client has
// subscribed.
class FakeSystemd final : public QDBusVirtualObject {
  Q_OBJECT

 public:
  struct Unit {
    QString loadState = "not-found";
    QString activeState = "inactive";
    QStringList environment;
    // How a start job ends: "done" makes the unit active, anything else leaves it failed.
    QString startResult = "done";
    // The caller may not start it (polkit says no), as an unprivileged user on the system bus.
    bool startNeedsAuthorization = false;
  };

  // Serves on `bus` as org.freedesktop.systemd1; false when the name is taken.
  bool serve(QDBusConnection bus);

  void install(const QString& name, Unit unit) { units_[name] = std::move(unit); }
  // The unit changes state by itself (a crash, an administrator's systemctl).
  void setActiveState(const QString& name, const QString& state);
  static QString unitPath(const QString& name);

  // Every Manager method called, with the unit it names ("StartUnit vantryfilter.service").
  QStringList calls;

  QString introspect(const QString& path) const override;
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

 private:
  void answerManager(const QDBusMessage& message);
  void answerProperty(const QDBusMessage& message);
  void runJob(const QString& name, const QString& method, uint id);
  void reply(const QDBusMessage& answer) { bus_.send(answer); }

  QDBusConnection bus_{QString()};
  QMap<QString, Unit> units_;
  bool subscribed_ = false;
  uint nextJob_ = 1;
};

}  // namespace vantry
