/*
 * Forwards the static calls to one module shared by the process and built by whichever call comes
 * first, so an early capture also finds a module, which drops the event.
 */
#include "VantryTelemetry/Telemetry.hpp"

#include "VantryTelemetry/TelemetryModule.hpp"

namespace vantry {

namespace {

TelemetryModule& processModule() {
  // The lambda runs once, inside the static's thread-safe initialisation.
  static TelemetryModule module([] {
    TelemetryModule::Settings settings;
    settings.appVersion = VANTRY_APP_VERSION;
    return settings;
  }());
  return module;
}

}  // namespace

void Telemetry::start(const TelemetryConfiguration& configuration) {
  processModule().start(configuration);
}

void Telemetry::capture(const ProductEvent& event) { processModule().capture(event); }

void Telemetry::report(Failure failure) { processModule().report(failure); }

void Telemetry::stop() { processModule().stop(std::chrono::seconds(1)); }

}  // namespace vantry
