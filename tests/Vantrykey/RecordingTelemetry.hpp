#pragma once

#include <vector>

#include "Vantrykey/TelemetryChannel.hpp"

namespace vantry {

// What the components would have sent to the analytics and crash-reporting services.
struct RecordingTelemetry {
  std::vector<ProductEvent> events;
  std::vector<Failure> failures;

  TelemetryChannel channel() {
    return {[this](const ProductEvent& e) { events.push_back(e); },
            [this](Failure f) { failures.push_back(f); }};
  }
};

}  // namespace vantry
