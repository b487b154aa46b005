#pragma once

#include <memory>

#include "Platform/Log/LogSink.hpp"
#include "Vantrykey/LoginItemService.hpp"
#include "Vantrykey/TelemetryChannel.hpp"

namespace vantry {

// Registers the application to start at login unless it was registered before, waits for the
// user's approval or cannot be found. Nothing is shown to the user either way.
void registerLoginItem(LoginItemService& service, TelemetryChannel telemetry = {},
                       std::shared_ptr<LogSink> logSink = systemLogSink());

}  // namespace vantry
