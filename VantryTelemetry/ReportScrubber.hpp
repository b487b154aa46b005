#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Platform/CrashReporter/CrashReport.hpp"
#include "Platform/CrashReporter/CrashReporterOptions.hpp"

namespace vantry {

// The report with everything personal taken out: messages, error, logger, server name,
// transaction, extra data, modules, fingerprint, breadcrumbs, request, tags, the device name and
// every context but the six kept ones, exception values, mechanism descriptions and data, stack
// frames' source lines and variables; every user name in a path redacted. Its user is only the
// installation identifier, or none.
[[nodiscard]] CrashReport scrubbedReport(CrashReport report,
                                         const std::optional<std::string>& installationID);

// The crash reporter's before-send hook. It holds the options only weakly: once they are gone,
// reports go out without a user.
CrashReportBeforeSend reportScrubber(std::weak_ptr<const CrashReporterOptions> options);

// The contexts a scrubbed report keeps.
const std::set<std::string, std::less<>>& keptContexts();

}  // namespace vantry
