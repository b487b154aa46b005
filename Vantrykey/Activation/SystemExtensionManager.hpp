#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Vantrykey/PlatformError.hpp"

namespace vantry {

// What is known of an installed or offered system extension.
struct SystemExtensionProperties {
  std::string bundleIdentifier;
  std::string bundleVersion;
};

// The answers to one activation request, all on the main thread, any number of them and in any
// order.
class SystemExtensionRequestDelegate {
 public:
  enum class ReplacementAction { cancel, replace };
  // The result codes of a finished request; other values may occur.
  static constexpr std::int64_t completed = 0;
  static constexpr std::int64_t willCompleteAfterReboot = 1;

  virtual ~SystemExtensionRequestDelegate() = default;
  virtual ReplacementAction actionForReplacingExtension(
      const SystemExtensionProperties& existing, const SystemExtensionProperties& extension) = 0;
  virtual void requestNeedsUserApproval() = 0;
  virtual void requestDidFinish(std::int64_t result) = 0;
  virtual void requestDidFail(const PlatformError& error) = 0;
};

// Where the activated filter takes the connections it judges from.
enum class FilterFlowSource {
  systemService,  // the computer's filter service: every program's connections
  proxy,          // the user-level proxy: only those of programs set to use it
};

// The facility that activates the application's system extensions.
class SystemExtensionManager {
 public:
  virtual ~SystemExtensionManager() = default;
  // Starts activating the extension; returns at once, and the answers follow later for as long
  // as the delegate lives (it is held weakly).
  virtual void submitActivationRequest(const std::string& bundleIdentifier,
                                       std::weak_ptr<SystemExtensionRequestDelegate> delegate) = 0;
  // Where the filter it activates takes its connections from: nothing until the manager knows,
  // which it does by its first answer.
  virtual std::optional<FilterFlowSource> flowSource() const = 0;
};

}  // namespace vantry
