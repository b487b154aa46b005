/*
 * Starts the crash reporter and the analytics client at most once, then passes failures and events
 * to them. Start runs wholly under the lock and raises a service's flag after storing its pointer;
 * capture and report check the flag under the lock, then use the pointer without it. Stop works on
 * the transports beneath the services. The builders at the end fix what each service may collect
 * and install the hooks that filter what it sends.
 */
#include "VantryTelemetry/TelemetryModule.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "VantryTelemetry/EventFilter.hpp"
#include "VantryTelemetry/ReportScrubber.hpp"

namespace vantry {

void TelemetryModule::start(const TelemetryConfiguration& configuration) {
  std::lock_guard guard(lock_);
  if (started_) return;
  // Set before looking at the configuration, so even one that names neither service uses up the
  // single start.
  started_ = true;
  if (configuration.sentryDSN) {
    crashReporter_ = CrashReporter::start(crashReporterOptions(configuration));
    // Raised after the pointer is stored: a thread that reads true under the lock is sure to see
    // the finished reporter.
    crashReporterRunning_ = true;
  }
  if (configuration.postHog) {
    analytics_ = std::make_unique<AnalyticsClient>(analyticsConfiguration(*configuration.postHog));
    analyticsRunning_ = true;
  }
}

void TelemetryModule::capture(const ProductEvent& event) {
  {
    std::lock_guard guard(lock_);
    // The lock ends with this block, so a slow call into the client does not hold up other
    // threads.
    if (!analyticsRunning_) return;
  }
  // Starts as an empty object, because a default JSON value is null and an event without
  // properties would pass that on.
  nlohmann::json properties = nlohmann::json::object();
  for (const auto& [key, value] : event.properties()) properties[key] = value;
  analytics_->capture(event.name(), properties);
}

void TelemetryModule::report(Failure failure) {
  {
    std::lock_guard guard(lock_);
    if (!crashReporterRunning_) return;
  }
  crashReporter_->captureError(fmt::format("Vantry.{}", to_string(failure)), 0);
}

void TelemetryModule::stop(std::chrono::milliseconds grace) {
  using namespace std::chrono;
  // One deadline covers both transports: with a grace of 1000 ms, if the first takes 700, the
  // second gets about 300. Past the deadline the remainder would be negative, so it is raised to
  // zero.
  const auto deadline = steady_clock::now() + grace;
  std::vector<HttpsTransport*> transports;
  {
    // The services never change once set, so they wind down without the lock.
    std::lock_guard guard(lock_);
    // A service that was not started has a null pointer and is left out; with neither started, the
    // loop below has nothing to do.
    if (crashReporter_) transports.push_back(&crashReporter_->transport());
    if (analytics_) transports.push_back(&analytics_->transport());
  }
  for (auto* transport : transports) {
    transport->stop(std::max(milliseconds::zero(),
                             duration_cast<milliseconds>(deadline - steady_clock::now())));
  }
}

AnalyticsClient* TelemetryModule::analytics() const {
  std::lock_guard guard(lock_);
  // The module keeps ownership, so the pointer must not be deleted or used after the module is
  // gone.
  return analytics_.get();
}

CrashReporter* TelemetryModule::crashReporter() const {
  std::lock_guard guard(lock_);
  return crashReporter_.get();
}

std::shared_ptr<CrashReporterOptions> TelemetryModule::crashReporterOptions(
    const TelemetryConfiguration& configuration) const {
  auto options = std::make_shared<CrashReporterOptions>();
  // The DSN must be present, as reading an empty optional is undefined; start checks it before
  // calling.
  options->dsn = *configuration.sentryDSN;
  options->environment = std::string(to_string(configuration.environment));
  options->release = fmt::format("vantrykey@{}", settings_.appVersion);
  options->cacheDirectoryPath = settings_.crashCacheDirectory;
  options->transport = settings_.transport;
  options->sendDefaultPii = false;
  // These four stay on; the switches further down are set to false.
  options->enableCrashHandler = true;
  options->enableAppHangTracking = true;
  options->enableAutoSessionTracking = true;
  options->attachStacktrace = true;
  options->enableAutoBreadcrumbTracking = false;
  options->enableNetworkBreadcrumbs = false;
  options->maxBreadcrumbs = 0;
  // Backs up the limit of zero: a breadcrumb that reaches this hook is turned into nothing.
  options->beforeBreadcrumb = [](Breadcrumb) -> std::optional<Breadcrumb> { return std::nullopt; };
  options->enableSwizzling = false;
  options->enableDataSwizzling = false;
  options->enableFileManagerSwizzling = false;
  options->enableNetworkTracking = false;
  options->enableCaptureFailedRequests = false;
  options->enableGraphQLOperationTracking = false;
  options->tracePropagationTargets.clear();
  options->enablePropagateTraceparent = false;
  options->tracesSampleRate.reset();
  options->tracesSampler = nullptr;
  options->enableAutoPerformanceTracing = false;
  options->enableFileIOTracing = false;
  options->enableCoreDataTracing = false;
  options->enableTimeToFullDisplayTracing = false;
  options->profilesSampleRate.reset();
  options->enableLogs = false;
  options->enableMetrics = false;
  options->enableMetricKit = false;
  options->enableMetricKitRawPayload = false;
  options->enablePersistingScope = false;
  options->enableSpotlight = false;
  // The options own this hook, so a shared pointer inside it would form a cycle and they would
  // never be freed.
  options->beforeSend = reportScrubber(std::weak_ptr<const CrashReporterOptions>(options));
  return options;
}

AnalyticsConfiguration TelemetryModule::analyticsConfiguration(
    const TelemetryConfiguration::PostHog& postHog) const {
  auto configuration = AnalyticsConfiguration::make(postHog.projectKey, postHog.host);
  configuration.sendFeatureFlagEvent = false;
  configuration.preloadFeatureFlags = false;
  configuration.captureApplicationLifecycleEvents = false;
  configuration.captureScreenViews = false;
  configuration.enableSwizzling = false;
  configuration.captureExceptions = false;
  configuration.capturePushNotificationSubscriptions = false;
  configuration.captureOpenedPushNotifications = false;
  configuration.personProfiles = AnalyticsConfiguration::PersonProfiles::never;
  configuration.setDefaultPersonProperties = false;
  // This switch is worded as a negative: false leaves GeoIP on, unlike the false values around it.
  configuration.disableGeoIP = false;
  configuration.beforeSend = {filteredEvent};
  configuration.appVersion = settings_.appVersion;
  // The settings carry a single version string, which serves as version and build alike.
  configuration.appBuild = settings_.appVersion;
  configuration.transport = settings_.transport;
  return configuration;
}

}  // namespace vantry
