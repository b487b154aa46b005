#pragma once

#include <functional>
#include <memory>

#include "Platform/Log/Logger.hpp"
#include "Vantrykey/Activation/ActivationStatus.hpp"
#include "Vantrykey/Activation/SystemExtensionManager.hpp"

namespace vantry {

// Asks the system to activate the filter extension and turns its answers into statuses.
class ExtensionActivation final : public SystemExtensionRequestDelegate,
                                  public std::enable_shared_from_this<ExtensionActivation> {
 public:
  using Status = ActivationStatus;

  static constexpr auto filterBundleIdentifier = "com.korvane.vantrykey.filter";

  // onChange hears every status the activation reaches, on the main thread.
  ExtensionActivation(SystemExtensionManager& manager, std::function<void(Status)> onChange,
                      std::shared_ptr<LogSink> logSink = systemLogSink());

  // Submits the request; the outcome arrives through the answers below.
  void activate();

  ReplacementAction actionForReplacingExtension(
      const SystemExtensionProperties& existing,
      const SystemExtensionProperties& extension) override;
  void requestNeedsUserApproval() override;
  void requestDidFinish(std::int64_t result) override;
  void requestDidFail(const PlatformError& error) override;

 private:
  void report(std::string_view text, Status status);

  SystemExtensionManager& manager_;
  std::function<void(Status)> onChange_;
  Logger logger_;
};

}  // namespace vantry
