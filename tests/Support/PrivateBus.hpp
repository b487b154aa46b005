#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTest>

namespace vantry {

// A D-Bus daemon of the test's own, ended with it; `address` stays empty when dbus-daemon is not
// installed (package dbus-daemon) or does not start.
class PrivateBus {
 public:
  PrivateBus() {
    const QString daemon = QStandardPaths::findExecutable("dbus-daemon");
    if (daemon.isEmpty()) {
      return;
    }
    process_.start(daemon, {"--session", "--nofork", "--nopidfile", "--print-address=1"});
    if (!process_.waitForStarted() || !QTest::qWaitFor(
                                          [&] {
                                            process_.waitForReadyRead(100);
                                            return process_.canReadLine();
                                          },
                                          10000)) {
      return;
    }
    address = QString::fromUtf8(process_.readLine()).trimmed();
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus() {
    for (const QString& name : connections_) {
      QDBusConnection::disconnectFromBus(name);
    }
    process_.kill();
    process_.waitForFinished();
  }

  // A connection of its own to this bus; `name` tells it from the bus's other connections.
  QDBusConnection connect(const QString& name) {
    const QString unique = address + " " + name;
    connections_.append(unique);
    return QDBusConnection::connectToBus(address, unique);
  }

  QString address;

 private:
  QProcess process_;
  QStringList connections_;
};

}  // namespace vantry
