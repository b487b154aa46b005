/*
 * Tries the pretty name over D-Bus first, then the machine's host name, so a missing bus leads to
 * the fallback, not an error.
 */
#include "Vantrykey/LocalizedHostName.hpp"

#include <QDBusInterface>
#include <QSysInfo>

namespace vantry {

std::optional<std::string> localizedHostName() {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (bus.isConnected()) {
    QDBusInterface hostnamed("org.freedesktop.hostname1", "/org/freedesktop/hostname1",
                             "org.freedesktop.hostname1", bus);
    // A failed read gives an invalid QVariant, which converts to an empty string like an unset
    // name.
    const QString pretty = hostnamed.property("PrettyHostname").toString();
    if (!pretty.isEmpty()) {
      return pretty.toStdString();
    }
  }
  const QString host = QSysInfo::machineHostName();
  return host.isEmpty() ? std::nullopt : std::optional(host.toStdString());
}

}  // namespace vantry
