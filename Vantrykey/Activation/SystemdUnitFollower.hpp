#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <memory>
#include <optional>
#include <string>

#include "Vantrykey/Activation/ActivationError.hpp"
#include "Vantrykey/Activation/SystemExtensionManager.hpp"
#include "Vantrykey/Activation/SystemdUnit.hpp"

namespace vantry {

// The filter's unit as an activation sees it: loaded, with a refusal of the bus answered to the
// delegate, and once followed, answered from its ActiveState: completed each time the unit comes
// to rest running, failed each time it comes to rest stopped, and nothing while it is on its way
// or rests as last told.
class SystemdUnitFollower final : public QObject {
  Q_OBJECT

 public:
  // What the delegate is told when the unit stops.
  struct Stopped {
    std::string message;
    ActivationError code;
  };

  SystemdUnitFollower(SystemdUnit& unit, Stopped stopped, QObject* parent = nullptr);

  // Loads the unit and gives its LoadState; nothing, the delegate told, when the bus refused.
  QCoro::Task<std::optional<QString>> load(std::weak_ptr<SystemExtensionRequestDelegate> delegate);

  // After the unit's `follow`: answers with the state the unit is in now, then with every change.
  QCoro::Task<> answer(std::weak_ptr<SystemExtensionRequestDelegate> delegate);

 private:
  void activeStateChanged(const QString& state);

  SystemdUnit& unit_;
  Stopped stopped_;
  std::weak_ptr<SystemExtensionRequestDelegate> delegate_;
  std::optional<bool> reportedRunning_;
};

}  // namespace vantry
