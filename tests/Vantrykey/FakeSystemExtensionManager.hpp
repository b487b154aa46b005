#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Vantrykey/Activation/SystemExtensionManager.hpp"

namespace vantry {

// The system's extension manager: it keeps each request, and the test gives its answers, any
// of them, in any order and as often as it likes, while the requester lives.
class FakeSystemExtensionManager final : public SystemExtensionManager {
 public:
  struct Request {
    std::string bundleIdentifier;
    std::weak_ptr<SystemExtensionRequestDelegate> delegate;
  };
  std::vector<Request> requests;
  std::optional<FilterFlowSource> source;

  void submitActivationRequest(const std::string& bundleIdentifier,
                               std::weak_ptr<SystemExtensionRequestDelegate> delegate) override {
    requests.push_back({bundleIdentifier, std::move(delegate)});
  }

  std::optional<FilterFlowSource> flowSource() const override { return source; }

  // The delegate of the latest request; null once it is gone.
  std::shared_ptr<SystemExtensionRequestDelegate> delegate() const {
    return requests.empty() ? nullptr : requests.back().delegate.lock();
  }
};

}  // namespace vantry
