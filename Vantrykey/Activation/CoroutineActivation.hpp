#pragma once

#include <QCoro/QCoroTask>
#include <memory>
#include <optional>
#include <string>

#include "Vantrykey/Activation/SystemExtensionManager.hpp"

namespace vantry {

// An activation that runs each request as a coroutine; a new request takes the place of the one
// before it.
class CoroutineActivation : public SystemExtensionManager {
 public:
  void submitActivationRequest(const std::string& bundleIdentifier,
                               std::weak_ptr<SystemExtensionRequestDelegate> delegate) final {
    activation_.emplace(activate(bundleIdentifier, std::move(delegate)));
  }

 protected:
  virtual QCoro::Task<> activate(std::string bundleIdentifier,
                                 std::weak_ptr<SystemExtensionRequestDelegate> delegate) = 0;

 private:
  std::optional<QCoro::Task<>> activation_;
};

}  // namespace vantry
