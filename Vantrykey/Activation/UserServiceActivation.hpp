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

// The filter as this user's systemd service vantryfilter.service, on the session bus. Activation
// loads the unit, asks the replacement question when the installed filter's version (its
// VANTRY_FILTER_VERSION environment entry) differs from the application's, starts or restarts it
// and answers completed once it runs. It then follows the service: failed when it stops,
// completed again when it runs again. A masked service needs the user's approval.
//
// The filter runs as the user, so it takes its connections from the user-level proxy.
class UserServiceActivation final : public QObject, public CoroutineActivation {
  Q_OBJECT

 public:
  UserServiceActivation(QDBusConnection sessionBus, QString applicationVersion,
                        QObject* parent = nullptr);

  std::optional<FilterFlowSource> flowSource() const override { return FilterFlowSource::proxy; }

 private:
  QCoro::Task<> activate(std::string bundleIdentifier,
                         std::weak_ptr<SystemExtensionRequestDelegate> delegate) override;

  QString applicationVersion_;
  SystemdUnit unit_;
  SystemdUnitFollower follower_;
};

}  // namespace vantry
