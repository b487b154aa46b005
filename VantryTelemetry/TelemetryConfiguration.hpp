#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "VantryCore/PropertyList.hpp"

namespace vantry {

// Which telemetry services to start, read from the application's information dictionary.
struct TelemetryConfiguration {
  struct PostHog {
    std::string projectKey;
    std::string host;  // the analytics service's base address
    bool operator==(const PostHog&) const = default;
  };
  enum class Environment { debug, production };

  std::optional<std::string> sentryDSN;  // none: no crash reporter
  std::optional<PostHog> postHog;        // none: no analytics
  Environment environment = Environment::production;

  // Reads "VantrySentryDSN", "VantryPostHogKey" and "VantryPostHogHost"; only text counts, trimmed
  // of white space at both ends, and an empty text counts as missing.
  static TelemetryConfiguration fromInfoDictionary(const PropertyList::Dictionary& infoDictionary);

  bool operator==(const TelemetryConfiguration&) const = default;
};

std::string_view to_string(TelemetryConfiguration::Environment environment);

}  // namespace vantry
