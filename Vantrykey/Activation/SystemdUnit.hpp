#pragma once

#include <QCoro/QCoroTask>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QHash>
#include <QObject>
#include <QString>
#include <QVariant>
#include <optional>
#include <variant>

namespace vantry {

// One unit of a systemd instance on a bus (the system's, or this user's on the session bus), as
// its Manager and Unit interfaces show it. Every call is asynchronous. Signals are believed only
// from the systemd that answered `load`, so another client of the bus cannot fake them.
class SystemdUnit final : public QObject {
  Q_OBJECT

 public:
  static constexpr auto service = "org.freedesktop.systemd1";
  static constexpr auto unitInterface = "org.freedesktop.systemd1.Unit";
  static constexpr auto serviceInterface = "org.freedesktop.systemd1.Service";

  // A call the bus or systemd refused, with its message.
  struct Refusal {
    QString message;
  };

  SystemdUnit(QDBusConnection bus, QString name, QObject* parent = nullptr);

  // Whether the unit rests running (true) or stopped (false) in an ActiveState; nothing while it
  // is on its way from one to the other.
  static std::optional<bool> isRunning(const QString& activeState);

  // Loads the unit and gives its LoadState ("loaded", "not-found", "masked", ...).
  QCoro::Task<std::variant<QString, Refusal>> load();

  // After `load`: asks systemd to announce changes, and from then on tells of every ActiveState
  // the unit reaches (activeStateChanged) and of every job that ends.
  QCoro::Task<> follow();

  // After `load`: one property of the unit; nothing when it cannot be read.
  QCoro::Task<std::optional<QVariant>> property(const char* interface, const char* name);

  // After `follow`: queues a job of the Manager's ("StartUnit", "RestartUnit") for the unit and
  // waits until it ends; gives its result ("done", "failed", "canceled", ...).
  QCoro::Task<std::variant<QString, Refusal>> runJob(const char* method);

 signals:
  void activeStateChanged(const QString& state);
  void jobRemoved(const QString& job, const QString& result);

 private slots:
  void propertiesChanged(const QDBusMessage& message);
  void managerJobRemoved(const QDBusMessage& message);

 private:
  static QDBusMessage methodCall(const QString& path, const char* interface, const char* method,
                                 const QVariantList& arguments);
  QCoro::Task<QDBusMessage> send(QDBusMessage message);
  QCoro::Task<std::variant<QString, Refusal>> awaitJob(const char* method);

  QDBusConnection bus_;
  QString name_;
  QString path_;   // the unit's object, once loaded
  QString owner_;  // the unique bus name of the systemd that answered
  bool awaitsJob_ = false;
  QHash<QString, QString> endedJobs_;  // results of the unit's jobs that ended while one is awaited
};

}  // namespace vantry
