#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/CrashReporter/CrashReport.hpp"
#include "Platform/CrashReporter/CrashReporterDSN.hpp"
#include "Platform/CrashReporter/CrashReporterOptions.hpp"
#include "Platform/Transport/HttpsTransport.hpp"

namespace vantry {

// A crash reporter: builds reports of captured errors and of crashes, runs the before-send hook,
// and sends what passes it in the background. A reporter whose address cannot be read sends
// nothing and installs nothing.
class CrashReporter {
 public:
  // Sends the crash reports an earlier run left in the cache directory, then installs the crash
  // handler when the options ask for it.
  static std::unique_ptr<CrashReporter> start(std::shared_ptr<const CrashReporterOptions> options);

  // An error with its domain and code; never blocks on the network and never fails.
  void captureError(std::string_view domain, long code);

  void addBreadcrumb(Breadcrumb breadcrumb);

  // The identifier of this installation: the one kept in the cache directory, else one made for
  // this process, which is kept there once a report carrying it has reached the service.
  static std::string installationID(const std::filesystem::path& cacheDirectory);

  HttpsTransport& transport() { return transport_; }

  static constexpr std::string_view sdkName = "vantry.crash-reporter";
  static constexpr std::string_view sdkVersion = "0.1.0";

 private:
  explicit CrashReporter(std::shared_ptr<const CrashReporterOptions> options);

  void sendPendingCrashes();
  CrashReport describedReport(CrashReport report);
  void send(CrashReport report);
  // Keeps `id` in the cache directory when it is the identifier made for this process there and
  // none is kept yet.
  static void keepInstallationID(const std::filesystem::path& cacheDirectory,
                                 const std::string& id);

  const std::shared_ptr<const CrashReporterOptions> options_;
  const std::optional<CrashReporterDSN> dsn_;
  std::mutex breadcrumbsMutex_;
  std::vector<Breadcrumb> breadcrumbs_;  // guarded by breadcrumbsMutex_
  HttpsTransport transport_;
};

}  // namespace vantry
