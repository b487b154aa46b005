/*
 * Reduces a crash report to what may be sent: some fields are cleared outright, the SDK and
 * context dictionaries are cut down to listed keys, and home paths are redacted in text that
 * stays. The hook looks up the installation identifier and passes it with the report to
 * scrubbedReport, which leaves exceptions and stack traces to the helpers above it. The report is
 * taken by value, changed in place and returned.
 */
#include "VantryTelemetry/ReportScrubber.hpp"

#include <set>

#include "Platform/CrashReporter/CrashReporter.hpp"
#include "VantryTelemetry/Redaction.hpp"

namespace vantry {

namespace {

using json = nlohmann::json;

// An absent text stays absent instead of becoming an empty one.
void redact(std::optional<std::string>& text) {
  if (text) text = redacted(*text);
}

void scrub(std::optional<Stacktrace>& stacktrace) {
  if (!stacktrace) return;
  for (auto& frame : stacktrace->frames) {
    redact(frame.package);
    redact(frame.filename);
    redact(frame.module);
    redact(frame.function);
    // Source lines and variables are dropped whole, because redaction finds only names that stand
    // in home paths.
    frame.contextLine.reset();
    frame.preContext.clear();
    frame.postContext.clear();
    frame.vars = nullptr;
  }
}

json scrubbedSDK(const json& sdk) {
  static const std::set<std::string, std::less<>> keptKeys{"name", "version", "integrations",
                                                           "features", "packages"};
  json kept = json::object();
  if (sdk.is_object()) {
    for (const auto& [key, value] : sdk.items()) {
      if (keptKeys.count(key) != 0) kept[key] = value;
    }
  }
  // Written after the loop, so it is there even when the SDK value is not an object; incoming
  // "settings" never get this far, as that key is not kept.
  kept["settings"] = {{"infer_ip", "never"}};
  redactEverything(kept);
  return kept;
}

json scrubbedContexts(const json& contexts) {
  json kept = json::object();
  if (!contexts.is_object()) return kept;
  const auto& names = keptContexts();
  for (const auto& [name, context] : contexts.items()) {
    if (names.count(name) != 0) kept[name] = context;
  }
  // The object check matters because erasing by key throws on other JSON types. Only the copy
  // loses the name.
  if (auto device = kept.find("device"); device != kept.end() && device->is_object()) {
    device->erase("name");
  }
  redactEverything(kept);
  return kept;
}

void scrub(ExceptionRecord& exception) {
  exception.value.reset();
  exception.type = redacted(exception.type);
  redact(exception.module);
  if (auto& mechanism = exception.mechanism) {
    mechanism->description.reset();
    mechanism->data = nullptr;
    mechanism->helpLink.reset();
    // These two stay in the report, with only their texts redacted; numbers pass unchanged.
    redactEverything(mechanism->signal);
    redactEverything(mechanism->machException);
  }
  scrub(exception.stacktrace);
}

}  // namespace

const std::set<std::string, std::less<>>& keptContexts() {
  // Built once, on first use, and alive until the process ends, so callers may hold on to the
  // reference.
  static const std::set<std::string, std::less<>> names{"os",      "device",  "app",
                                                        "culture", "runtime", "trace"};
  return names;
}

CrashReport scrubbedReport(CrashReport report, const std::optional<std::string>& installationID) {
  // The user is cleared first, so that the one the report arrived with cannot remain when no
  // identifier is given.
  report.user.reset();
  if (installationID) report.user = ReportUser{*installationID, std::nullopt};

  report.message.reset();
  report.error = nullptr;
  report.logger.reset();
  report.serverName.reset();
  report.transaction.reset();
  report.extra = nullptr;
  report.modules.clear();
  report.fingerprint.clear();
  report.breadcrumbs.clear();
  report.request = nullptr;
  report.tags.clear();

  report.sdk = scrubbedSDK(report.sdk);
  report.contexts = scrubbedContexts(report.contexts);
  redact(report.release);
  redact(report.dist);

  for (auto& exception : report.exceptions) scrub(exception);
  for (auto& thread : report.threads) {
    redact(thread.name);
    scrub(thread.stacktrace);
  }
  scrub(report.stacktrace);
  for (auto& image : report.debugImages) redact(image.codeFile);
  return report;
}

CrashReportBeforeSend reportScrubber(std::weak_ptr<const CrashReporterOptions> options) {
  return [options = std::move(options)](CrashReport report) -> std::optional<CrashReport> {
    std::optional<std::string> installationID;
    if (auto alive = options.lock()) {
      // Looked up for each report rather than when the hook is made. An empty identifier counts as
      // none, so the report then has no user at all.
      auto identifier = CrashReporter::installationID(alive->cacheDirectoryPath);
      if (!identifier.empty()) installationID = std::move(identifier);
    }
    return scrubbedReport(std::move(report), installationID);
  };
}

}  // namespace vantry
