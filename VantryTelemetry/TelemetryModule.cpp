#include "VantryTelemetry/TelemetryModule.hpp"

namespace vantry {

void TelemetryModule::start(const TelemetryConfiguration&) {
  std::lock_guard guard(lock_);
  if (started_) return;
  started_ = true;
}

void TelemetryModule::capture(const ProductEvent&) {
  std::lock_guard guard(lock_);
  if (!analyticsRunning_) return;
}

void TelemetryModule::report(Failure) {
  std::lock_guard guard(lock_);
  if (!crashReporterRunning_) return;
}

}  // namespace vantry
