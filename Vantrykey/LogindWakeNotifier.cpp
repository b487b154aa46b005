/*
 * Turns logind's sleep signal into handler calls. observeWake() subscribes a heap-allocated
 * receiver, and the returned Observation carries the clean-up that unsubscribes and deletes it.
 */
#include "Vantrykey/LogindWakeNotifier.hpp"

#include <QDBusConnection>
#include <QObject>

namespace vantry {
namespace {

// Receives logind's PrepareForSleep(bool): false means the system has just woken.
class SleepSignalReceiver final : public QObject {
  Q_OBJECT

 public:
  explicit SleepSignalReceiver(std::function<void()> handler) : handler_(std::move(handler)) {}

 public slots:
  void prepareForSleep(bool isGoingToSleep) {
    // The signal also comes before sleep, with true; that one is dropped.
    if (!isGoingToSleep) {
      handler_();
    }
  }

 private:
  std::function<void()> handler_;
};

}  // namespace

Observation LogindWakeNotifier::observeWake(std::function<void()> handler) {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) {
    return {};
  }
  auto* receiver = new SleepSignalReceiver(std::move(handler));
  if (!bus.connect("org.freedesktop.login1", "/org/freedesktop/login1",
                   "org.freedesktop.login1.Manager", "PrepareForSleep", receiver,
                   SLOT(prepareForSleep(bool)))) {
    // No Observation exists yet to free the receiver, so a failed subscription must do it here.
    delete receiver;
    return {};
  }
  return Observation([receiver] {
    // Disconnecting takes the same names and slot as connecting, and comes before the delete so
    // that the bus holds no route to a dead object.
    QDBusConnection::systemBus().disconnect("org.freedesktop.login1", "/org/freedesktop/login1",
                                            "org.freedesktop.login1.Manager", "PrepareForSleep",
                                            receiver, SLOT(prepareForSleep(bool)));
    delete receiver;
  });
}

}  // namespace vantry

#include "LogindWakeNotifier.moc"
