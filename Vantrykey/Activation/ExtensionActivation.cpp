/*
 * Submits a request with itself as the delegate and reduces the answers to statuses. Each outcome
 * goes through report, which logs it and then calls onChange_. The question about replacing a
 * running extension is logged and answered on the spot, without a status.
 */
#include "Vantrykey/Activation/ExtensionActivation.hpp"

#include <fmt/format.h>

namespace vantry {

ExtensionActivation::ExtensionActivation(SystemExtensionManager& manager,
                                         std::function<void(Status)> onChange,
                                         std::shared_ptr<LogSink> logSink)
    : manager_(manager),
      onChange_(std::move(onChange)),
      logger_("com.korvane.vantrykey", "app", std::move(logSink)) {}

void ExtensionActivation::activate() {
  // The object must be owned by a shared_ptr: otherwise weak_from_this gives an empty pointer and
  // no answer can arrive.
  manager_.submitActivationRequest(filterBundleIdentifier, weak_from_this());
}

// Always replace, even with an older version: the extension must match the running application.
SystemExtensionRequestDelegate::ReplacementAction ExtensionActivation::actionForReplacingExtension(
    const SystemExtensionProperties& existing, const SystemExtensionProperties& extension) {
  logger_.log(fmt::format("activation: replacing {} with {}", existing.bundleVersion,
                          extension.bundleVersion));
  return ReplacementAction::replace;
}

void ExtensionActivation::requestNeedsUserApproval() {
  report("waiting for approval in System Settings", Status::needsApproval());
}

void ExtensionActivation::requestDidFinish(std::int64_t result) {
  switch (result) {
    case completed:
      report("completed", Status::activated());
      break;
    case willCompleteAfterReboot:
      report("completes after reboot", Status::needsReboot());
      break;
    default:
      report(fmt::format("unknown result {}", result),
             Status::failed(fmt::format("Unknown activation result {}", result)));
  }
}

void ExtensionActivation::requestDidFail(const PlatformError& error) {
  // The code follows the text in parentheses: "The filter stopped with exit code 1." with code 5
  // becomes "The filter stopped with exit code 1. (5)".
  const std::string message = fmt::format("{} ({})", error.localizedDescription, error.code);
  report("failed: " + message, Status::failed(message));
}

void ExtensionActivation::report(std::string_view text, Status status) {
  logger_.log(fmt::format("activation: {}", text));
  // onChange_ must hold a function, since calling an empty std::function throws.
  onChange_(std::move(status));
}

}  // namespace vantry
