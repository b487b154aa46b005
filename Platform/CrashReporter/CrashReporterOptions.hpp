#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/CrashReporter/CrashReport.hpp"
#include "Platform/Transport/HttpsTransport.hpp"

namespace vantry {

// Sees every report before it is sent; gives it back (changed or not), or nothing to drop it.
using CrashReportBeforeSend = std::function<std::optional<CrashReport>(CrashReport)>;
using BreadcrumbBeforeAdd = std::function<std::optional<Breadcrumb>(Breadcrumb)>;

// The crash reporter's settings. The defaults are the reporter's own, the ones a caller turns off.
struct CrashReporterOptions {
  std::string dsn;  // https://<public key>@<host>[:port]/<project>
  std::string environment = "production";
  std::optional<std::string> release;
  std::optional<std::string> dist;

  // Reports carry the sender's address for the service to fill in.
  bool sendDefaultPii = false;
  // Fatal signals leave a report in the cache directory, sent at the next start.
  bool enableCrashHandler = true;
  // Errors carry the stack of the thread that captured them.
  bool attachStacktrace = true;
  std::size_t maxBreadcrumbs = 100;
  BreadcrumbBeforeAdd beforeBreadcrumb;
  CrashReportBeforeSend beforeSend;
  // Where the crash handler leaves its reports and the installation identifier is kept.
  std::filesystem::path cacheDirectoryPath;

  // Facilities of the service's other clients that this one has no counterpart for here
  // (automatic instrumentation, hang and session tracking, tracing, profiling, logs, metrics,
  // swizzling, a debugging sidecar); stating them keeps the options complete, and this reporter
  // never turns any of them on.
  bool enableAppHangTracking = true;
  bool enableAutoSessionTracking = true;
  bool enableAutoBreadcrumbTracking = true;
  bool enableNetworkBreadcrumbs = true;
  bool enableSwizzling = true;
  bool enableDataSwizzling = true;
  bool enableFileManagerSwizzling = true;
  bool enableNetworkTracking = true;
  bool enableCaptureFailedRequests = true;
  bool enableGraphQLOperationTracking = false;
  std::vector<std::string> tracePropagationTargets{".*"};
  bool enablePropagateTraceparent = true;
  std::optional<double> tracesSampleRate;
  std::function<double()> tracesSampler;
  bool enableAutoPerformanceTracing = true;
  bool enableFileIOTracing = true;
  bool enableCoreDataTracing = true;
  bool enableTimeToFullDisplayTracing = false;
  std::optional<double> profilesSampleRate;
  bool enableLogs = false;
  bool enableMetrics = true;
  bool enableMetricKit = false;
  bool enableMetricKitRawPayload = false;
  bool enablePersistingScope = true;
  bool enableSpotlight = false;

  HttpsTransportSettings transport;

  // $XDG_CACHE_HOME/vantrykey/crash-reporter, or ~/.cache/vantrykey/crash-reporter.
  static std::filesystem::path defaultCacheDirectory();
};

}  // namespace vantry
