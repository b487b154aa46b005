#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Vantrykey/Activation/SystemExtensionManager.hpp"

namespace vantry {

// The codes of the filter activations' failures, shown with their messages.
enum class ActivationError : std::int64_t {
  busError = 1,
  notInstalled = 2,
  startFailed = 3,
  replacementDeclined = 4,
  childStopped = 5,
  serviceNotRunning = 6,
  serviceMasked = 7,
};

// Tells the delegate, if it still lives, that the activation failed.
inline void answerFailure(const std::weak_ptr<SystemExtensionRequestDelegate>& weak,
                          std::string text, ActivationError code) {
  if (auto delegate = weak.lock()) {
    delegate->requestDidFail(PlatformError{std::move(text), static_cast<std::int64_t>(code)});
  }
}

// Tells the delegate, if it still lives, that the activation completed.
inline void answerCompleted(const std::weak_ptr<SystemExtensionRequestDelegate>& weak) {
  if (auto delegate = weak.lock()) {
    delegate->requestDidFinish(SystemExtensionRequestDelegate::completed);
  }
}

}  // namespace vantry
