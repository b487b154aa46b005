#pragma once

#include "VantryTelemetry/Failure.hpp"
#include "VantryTelemetry/ProductEvent.hpp"
#include "VantryTelemetry/TelemetryConfiguration.hpp"

namespace vantry {

// The process's telemetry. Every operation is fire-and-forget, never fails and may be called
// from any thread; events and failures before start, or for a service that is not configured,
// are dropped.
class Telemetry {
 public:
  // Starts what the configuration names; only the first call in a process has any effect.
  static void start(const TelemetryConfiguration& configuration);
  // Hands the event's name and properties to the analytics client when analytics runs.
  static void capture(const ProductEvent& event);
  // Hands the crash reporter the error "Vantry.<failure text>" with code 0 when it runs.
  static void report(Failure failure);
  // Gives what is queued or in flight a second to go out, then stops sending; the application
  // calls it when it quits, before static destruction. What comes later is dropped.
  static void stop();
};

}  // namespace vantry
