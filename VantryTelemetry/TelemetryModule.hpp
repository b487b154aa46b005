#pragma once

#include <mutex>

#include "VantryTelemetry/Failure.hpp"
#include "VantryTelemetry/ProductEvent.hpp"
#include "VantryTelemetry/TelemetryConfiguration.hpp"

namespace vantry {

// The state behind Telemetry: three flags that only ever go from false to true, under one lock
// that is held only to read or set them (and, in start, while the services start).
class TelemetryModule {
 public:
  void start(const TelemetryConfiguration& configuration);
  void capture(const ProductEvent& event);
  void report(Failure failure);

 private:
  std::mutex lock_;
  bool started_ = false;                // guarded by lock_
  bool crashReporterRunning_ = false;   // guarded by lock_
  bool analyticsRunning_ = false;       // guarded by lock_
};

}  // namespace vantry
