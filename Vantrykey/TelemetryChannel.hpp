#pragma once

#include <functional>

#include "VantryTelemetry/Telemetry.hpp"

namespace vantry {

// Where a component sends its product events and failure codes: the process's telemetry, or in
// tests a recorder of what would have been sent.
struct TelemetryChannel {
  std::function<void(const ProductEvent&)> capture = &Telemetry::capture;
  std::function<void(Failure)> report = &Telemetry::report;
};

}  // namespace vantry
