#include "Vantrykey/LoginItemRegistration.hpp"

#include "Platform/Log/Logger.hpp"

namespace vantry {

void registerLoginItem(LoginItemService& service, TelemetryChannel telemetry,
                       std::shared_ptr<LogSink> logSink) {
  // Registering again would override a user who switched the item off.
  if (service.status() != LoginItemService::Status::notRegistered) {
    return;
  }
  const Logger logger("com.korvane.vantrykey", "app", std::move(logSink));
  if (auto error = service.registerApplication()) {
    logger.error("login item registration failed: " + error->localizedDescription);
    telemetry.report(Failure::loginItemFailed);
    return;
  }
  logger.log("login item registered");
}

}  // namespace vantry
