#include "Vantrykey/Activation/SystemdUnit.hpp"

#include <QCoro/QCoroDBus>
#include <QCoro/QCoroSignal>
#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QPointer>
#include <chrono>

namespace vantry {
namespace {

using namespace std::chrono_literals;

constexpr auto managerPath = "/org/freedesktop/systemd1";
constexpr auto managerInterface = "org.freedesktop.systemd1.Manager";
constexpr auto propertiesInterface = "org.freedesktop.DBus.Properties";

// systemd bounds every job by the unit's own time-outs; this only ends a wait on a systemd that
// went away without an answer.
constexpr std::chrono::milliseconds jobWaitBound = 10min;

}  // namespace

SystemdUnit::SystemdUnit(QDBusConnection bus, QString name, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), name_(std::move(name)) {}

std::optional<bool> SystemdUnit::isRunning(const QString& activeState) {
  if (activeState == "active" || activeState == "reloading") {
    return true;
  }
  if (activeState == "inactive" || activeState == "failed") {
    return false;
  }
  return std::nullopt;  // activating, deactivating, maintenance, refreshing
}

QDBusMessage SystemdUnit::methodCall(const QString& path, const char* interface, const char* method,
                                     const QVariantList& arguments) {
  QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
  message.setArguments(arguments);
  return message;
}

QCoro::Task<QDBusMessage> SystemdUnit::send(QDBusMessage message) {
  // The bus is copied into the frame: the call may outlive this object.
  QDBusConnection bus = bus_;
  const QDBusPendingCall pending = bus.asyncCall(message);
  co_return co_await pending;
}

QCoro::Task<std::variant<QString, SystemdUnit::Refusal>> SystemdUnit::load() {
  QPointer self(this);
  const QDBusMessage loadUnit = methodCall(managerPath, managerInterface, "LoadUnit", {name_});
  const QDBusMessage reply = co_await send(loadUnit);
  if (!self) {
    co_return Refusal{};
  }
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    co_return Refusal{reply.errorMessage()};
  }
  path_ = reply.arguments().first().value<QDBusObjectPath>().path();
  owner_ = reply.service();
  const char* loadState = "LoadState";
  const auto state = co_await property(unitInterface, loadState);
  if (!self) {
    co_return Refusal{};
  }
  if (!state) {
    co_return Refusal{QString("systemd did not say whether %1 is installed.").arg(name_)};
  }
  co_return state->toString();
}

QCoro::Task<> SystemdUnit::follow() {
  // Matched by path alone, with the sender checked on arrival: naming the service here would
  // make the bus connection look its owner up with a call that blocks.
  bus_.connect(QString(), path_, propertiesInterface, "PropertiesChanged", this,
               SLOT(propertiesChanged(QDBusMessage)));
  bus_.connect(QString(), managerPath, managerInterface, "JobRemoved", this,
               SLOT(managerJobRemoved(QDBusMessage)));
  // systemd announces changes only once some client has subscribed; a second subscription of
  // the same client is refused by older versions, which changes nothing.
  const QDBusMessage subscribe = methodCall(managerPath, managerInterface, "Subscribe", {});
  co_await send(subscribe);
}

QCoro::Task<std::optional<QVariant>> SystemdUnit::property(const char* interface,
                                                           const char* name) {
  const QDBusMessage get =
      methodCall(path_, propertiesInterface, "Get", {QString(interface), QString(name)});
  const QDBusMessage reply = co_await send(get);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    co_return std::nullopt;
  }
  co_return reply.arguments().first().value<QDBusVariant>().variant();
}

QCoro::Task<std::variant<QString, SystemdUnit::Refusal>> SystemdUnit::runJob(const char* method) {
  QPointer self(this);
  awaitsJob_ = true;
  const auto result = co_await awaitJob(method);
  if (self) {
    awaitsJob_ = false;
    endedJobs_.clear();
  }
  co_return result;
}

QCoro::Task<std::variant<QString, SystemdUnit::Refusal>> SystemdUnit::awaitJob(const char* method) {
  QPointer self(this);
  const QDBusMessage queue =
      methodCall(managerPath, managerInterface, method, {name_, QString("replace")});
  const QDBusMessage reply = co_await send(queue);
  if (!self) {
    co_return Refusal{};
  }
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    co_return Refusal{reply.errorMessage()};
  }
  const QString job = reply.arguments().first().value<QDBusObjectPath>().path();
  // The job may have ended before its path was known.
  while (!endedJobs_.contains(job)) {
    const auto ended = co_await qCoro(this, &SystemdUnit::jobRemoved, jobWaitBound);
    if (!self) {
      co_return Refusal{};
    }
    if (!ended) {
      co_return Refusal{QString("systemd did not finish the job for %1.").arg(name_)};
    }
  }
  co_return endedJobs_.value(job);
}

void SystemdUnit::propertiesChanged(const QDBusMessage& message) {
  const QVariantList arguments = message.arguments();
  if (message.service() != owner_ || arguments.size() < 2 ||
      arguments[0].toString() != unitInterface) {
    return;
  }
  const auto changed = qdbus_cast<QVariantMap>(arguments[1]);
  if (const auto state = changed.find("ActiveState"); state != changed.end()) {
    emit activeStateChanged(state->toString());
  }
}

void SystemdUnit::managerJobRemoved(const QDBusMessage& message) {
  const QVariantList arguments = message.arguments();
  if (!awaitsJob_ || message.service() != owner_ || arguments.size() < 4 ||
      arguments[2].toString() != name_) {
    return;
  }
  const QString job = arguments[1].value<QDBusObjectPath>().path();
  endedJobs_.insert(job, arguments[3].toString());
  emit jobRemoved(job, arguments[3].toString());
}

}  // namespace vantry
