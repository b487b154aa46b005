#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/Analytics/AnalyticsClient.hpp"
#include "Platform/CrashReporter/CrashReporter.hpp"
#include "Platform/Transport/HttpsTransport.hpp"
#include "VantryTelemetry/Failure.hpp"
#include "VantryTelemetry/ProductEvent.hpp"
#include "VantryTelemetry/TelemetryConfiguration.hpp"

namespace vantry {

// The state behind Telemetry: the two services and three flags that only ever go from false to
// true. The lock is held only to read or set the flags, and in start while the services start.
class TelemetryModule {
 public:
  // What the services need from this machine rather than from the configuration.
  struct Settings {
    std::filesystem::path crashCacheDirectory = CrashReporterOptions::defaultCacheDirectory();
    HttpsTransportSettings transport;
    std::string appVersion;
  };

  explicit TelemetryModule(Settings settings) : settings_(std::move(settings)) {}

  void start(const TelemetryConfiguration& configuration);
  void capture(const ProductEvent& event);
  void report(Failure failure);
  // Gives what the services have queued or in flight the grace, in all, to go out, then stops
  // them; what comes later is dropped.
  void stop(std::chrono::milliseconds grace);

  // The running services, for looking at what they sent; none before they start.
  AnalyticsClient* analytics() const;
  CrashReporter* crashReporter() const;

 private:
  std::shared_ptr<CrashReporterOptions> crashReporterOptions(
      const TelemetryConfiguration& configuration) const;
  AnalyticsConfiguration analyticsConfiguration(
      const TelemetryConfiguration::PostHog& postHog) const;

  const Settings settings_;
  mutable std::mutex lock_;
  bool started_ = false;               // guarded by lock_
  bool crashReporterRunning_ = false;  // guarded by lock_
  bool analyticsRunning_ = false;      // guarded by lock_
  // Set once, before its flag, under lock_; never changed afterwards.
  std::unique_ptr<CrashReporter> crashReporter_;
  std::unique_ptr<AnalyticsClient> analytics_;
};

}  // namespace vantry
