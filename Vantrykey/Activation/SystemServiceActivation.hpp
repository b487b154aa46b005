#pragma once

#include <QCoro/QCoroTask>
#include <QDBusConnection>
#include <QObject>
#include <memory>
#include <optional>

#include "VantryCore/FilterServiceName.hpp"
#include "Vantrykey/Activation/CoroutineActivation.hpp"
#include "Vantrykey/Activation/SystemdUnit.hpp"
#include "Vantrykey/Activation/SystemdUnitFollower.hpp"

namespace vantry {

// The filter as the computer's systemd service vantryfilter.service on the system bus, which
// the package installs, enables and starts as root. The application starts and stops nothing
// here, since only an administrator may: it answers completed while the service runs and failed,
// saying how an administrator starts it, while it does not, and follows every change.
//
// The service judges every program's connections.
class SystemServiceActivation final : public QObject, public CoroutineActivation {
  Q_OBJECT

 public:
  explicit SystemServiceActivation(QDBusConnection systemBus, QObject* parent = nullptr);

  // Whether the service is installed on the bus's systemd (loaded and found, masked included).
  static QCoro::Task<bool> isInstalled(QDBusConnection systemBus);

  std::optional<FilterFlowSource> flowSource() const override {
    return FilterFlowSource::systemService;
  }

 private:
  QCoro::Task<> activate(std::string bundleIdentifier,
                         std::weak_ptr<SystemExtensionRequestDelegate> delegate) override;

  SystemdUnit unit_;
  SystemdUnitFollower follower_;
};

}  // namespace vantry
