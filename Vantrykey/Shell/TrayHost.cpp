/*
 * Asks once at construction whether the watcher service is registered, then follows its owner
 * changes and emits only when presence flips.
 */
#include "Vantrykey/Shell/TrayHost.hpp"

#include <QDBusConnectionInterface>

namespace vantry {

TrayHost::TrayHost(QDBusConnection bus)
    : watcher_(watcherService, bus, QDBusServiceWatcher::WatchForOwnerChange),
      present_(bus.isConnected() && bus.interface()->isServiceRegistered(watcherService)) {
  connect(&watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
          [this](const QString&, const QString&, const QString& newOwner) {
            // A handover from one owner to another leaves newOwner non-empty, so nothing is
            // emitted.
            if (present_ != !newOwner.isEmpty()) {
              present_ = !newOwner.isEmpty();
              emit presenceChanged(present_);
            }
          });
}

}  // namespace vantry
