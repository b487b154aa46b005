/*
 * Answers D-Bus calls the way systemd does, from a map of units held in memory. Each message
 * arrives in handleMessage, which passes Manager calls and property reads to their own handlers
 * and refuses the rest. A start or restart is answered with a job path first, and the job then
 * runs from the event loop, changing the unit's state and sending signals. State changes are
 * stored at once, but signals go out only after a client has called Subscribe.
 */
#include "tests/Vantrykey/FakeSystemd.hpp"

#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QTimer>

namespace vantry {
namespace {

constexpr auto managerPath = "/org/freedesktop/systemd1";
constexpr auto managerInterface = "org.freedesktop.systemd1.Manager";
constexpr auto unitInterface = "org.freedesktop.systemd1.Unit";
constexpr auto serviceInterface = "org.freedesktop.systemd1.Service";
constexpr auto propertiesInterface = "org.freedesktop.DBus.Properties";

}  // namespace

bool FakeSystemd::serve(QDBusConnection bus) {
  // The connection is kept first because every reply and signal goes out through it. SubPath lets
  // this one object serve the manager's path and all unit paths below it. The name is claimed
  // last, so a client that sees it finds the objects already in place.
  bus_ = bus;
  return bus_.registerVirtualObject(managerPath, this, QDBusConnection::SubPath) &&
         bus_.registerService("org.freedesktop.systemd1");
}

// systemd's bus path escaping: every byte but a letter or digit as "_" and two hex digits.
QString FakeSystemd::unitPath(const QString& name) {
  QString escaped;
  for (const char byte : name.toUtf8()) {
    if (std::isalnum(static_cast<unsigned char>(byte))) {
      escaped += QChar(byte);
    } else {
      // The dot in "vantryfilter.service" is byte 2e, so the name becomes
      // "vantryfilter_2eservice". The width of 2 with a zero fill keeps bytes below 16 at two
      // digits.
      escaped += QString("_%1").arg(static_cast<unsigned char>(byte), 2, 16, QChar('0'));
    }
  }
  return QString(managerPath) + "/unit/" + escaped;
}

// No introspection data is given; calls are matched by name in handleMessage.
QString FakeSystemd::introspect(const QString&) const { return {}; }

bool FakeSystemd::handleMessage(const QDBusMessage& message, const QDBusConnection&) {
  if (message.path() == managerPath && message.interface() == managerInterface) {
    answerManager(message);
  } else if (message.interface() == propertiesInterface && message.member() == "Get") {
    answerProperty(message);
  } else {
    reply(message.createErrorReply("org.freedesktop.DBus.Error.UnknownMethod",
                                   "Unknown method " + message.member()));
  }
  // True tells Qt that the message has been dealt with, error replies included. With false, Qt
  // would treat the call as unhandled.
  return true;
}

void FakeSystemd::answerManager(const QDBusMessage& message) {
  const QString method = message.member();
  const QVariantList arguments = message.arguments();
  if (method == "Subscribe") {
    calls.append(method);
    subscribed_ = true;
    reply(message.createReply());
    return;
  }
  // Calls refused here are not added to the recorded calls. The check for empty arguments must
  // come before the first argument is read below.
  if (arguments.isEmpty() ||
      !(method == "LoadUnit" || method == "StartUnit" || method == "RestartUnit")) {
    reply(message.createErrorReply("org.freedesktop.DBus.Error.UnknownMethod",
                                   "Unknown method " + method));
    return;
  }
  const QString name = arguments[0].toString();
  calls.append(method + " " + name);
  // The lookup inserts a default unit for a new name, so after LoadUnit a property read on the
  // returned path finds the unit and reports "not-found".
  Unit& unit = units_[name];  // an unknown name loads as not found, as with systemd
  if (method == "LoadUnit") {
    reply(message.createReply(QVariant::fromValue(QDBusObjectPath(unitPath(name)))));
    return;
  }
  if (unit.loadState == "not-found") {
    reply(message.createErrorReply("org.freedesktop.systemd1.NoSuchUnit",
                                   QString("Unit %1 not found.").arg(name)));
    return;
  }
  if (unit.loadState == "masked") {
    reply(message.createErrorReply("org.freedesktop.systemd1.UnitMasked",
                                   QString("Unit %1 is masked.").arg(name)));
    return;
  }
  if (unit.startNeedsAuthorization) {
    reply(message.createErrorReply("org.freedesktop.DBus.Error.InteractiveAuthorizationRequired",
                                   "Interactive authentication required."));
    return;
  }
  // The same id goes into the reply's path and into JobRemoved, so a client can match the two. The
  // first job is "/org/freedesktop/systemd1/job/1".
  const uint id = nextJob_++;
  reply(message.createReply(
      QVariant::fromValue(QDBusObjectPath(QString("%1/job/%2").arg(managerPath).arg(id)))));
  // The job runs after its answer, as systemd's own do.
  QTimer::singleShot(0, this, [this, name, method, id] { runJob(name, method, id); });
}

void FakeSystemd::runJob(const QString& name, const QString& method, uint id) {
  // A copy keeps the state in which the job began while setActiveState changes the map. Restarting
  // an active unit goes through deactivating, inactive and activating to its end state. Starting
  // an active unit changes nothing, yet still ends with JobRemoved.
  const Unit unit = units_[name];
  if (method == "RestartUnit" && unit.activeState == "active") {
    setActiveState(name, "deactivating");
    setActiveState(name, "inactive");
  }
  if (!(method == "StartUnit" && unit.activeState == "active")) {
    setActiveState(name, "activating");
    setActiveState(name, unit.startResult == "done" ? "active" : "failed");
  }
  if (subscribed_) {
    QDBusMessage removed = QDBusMessage::createSignal(managerPath, managerInterface, "JobRemoved");
    removed.setArguments(
        {id, QVariant::fromValue(QDBusObjectPath(QString("%1/job/%2").arg(managerPath).arg(id))),
         name, unit.startResult});
    bus_.send(removed);
  }
}

void FakeSystemd::answerProperty(const QDBusMessage& message) {
  const QVariantList arguments = message.arguments();
  // Each known name is escaped and compared with the path, so no reverse of the escaping is
  // needed.
  const auto named = std::find_if(units_.keyValueBegin(), units_.keyValueEnd(), [&](auto entry) {
    return unitPath(entry.first) == message.path();
  });
  if (named == units_.keyValueEnd() || arguments.size() != 2) {
    reply(message.createErrorReply("org.freedesktop.DBus.Error.UnknownObject",
                                   "Unknown object " + message.path()));
    return;
  }
  const Unit& unit = named->second;
  const QString interface = arguments[0].toString();
  const QString property = arguments[1].toString();
  QVariant value;
  // Interface and property must match as a pair: ActiveState asked of the Service interface is an
  // unknown property.
  if (interface == unitInterface && property == "LoadState") {
    value = unit.loadState;
  } else if (interface == unitInterface && property == "ActiveState") {
    value = unit.activeState;
  } else if (interface == serviceInterface && property == "Environment") {
    value = unit.environment;
  } else {
    reply(message.createErrorReply("org.freedesktop.DBus.Error.UnknownProperty",
                                   "Unknown property " + property));
    return;
  }
  // Get returns a D-Bus variant, so the value is wrapped in QDBusVariant. Unwrapped, a string
  // would go out as a plain string and the reply would have the wrong signature.
  reply(message.createReply(QVariant::fromValue(QDBusVariant(value))));
}

void FakeSystemd::setActiveState(const QString& name, const QString& state) {
  units_[name].activeState = state;
  if (!subscribed_) {
    return;
  }
  QDBusMessage changed =
      QDBusMessage::createSignal(unitPath(name), propertiesInterface, "PropertiesChanged");
  // The arguments are the interface, the changed properties with their new values, and the names
  // of invalidated properties, of which there are none.
  changed.setArguments(
      {QString(unitInterface), QVariantMap{{"ActiveState", state}}, QStringList()});
  bus_.send(changed);
}

}  // namespace vantry
