/*
 * Turns dictionary entries into optional settings. A key's value is looked up, accepted only as a
 * string and trimmed, so missing, wrongly typed and blank entries all end up as none. Analytics
 * depends on its key alone: a host without a key has no effect.
 */
#include "VantryTelemetry/TelemetryConfiguration.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "VantryTelemetry/LeadingCodePoints.hpp"

namespace vantry {

namespace {

// U8_PREV gives a negative value for malformed bytes, which must count as text here to stop the
// trimming.
bool isWhiteSpace(int32_t c) { return c >= 0 && u_isUWhiteSpace(c); }

// Removes Unicode white space and line breaks at both ends; invalid UTF-8 ends the trimming.
std::string_view trimmed(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  const auto start = static_cast<int32_t>(leadingCodePoints(text, isWhiteSpace));
  int32_t end = length;
  while (end > start) {
    // U8_PREV moves its index, so it works on a copy, and end follows only after white space: for
    // "ab " end goes from 3 to 2, then "b" breaks the loop.
    int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, start, previous, c);
    if (!isWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

std::optional<std::string> setting(const PropertyList::Dictionary& infoDictionary,
                                   const std::string& key) {
  auto found = infoDictionary.find(key);
  if (found == infoDictionary.end()) return std::nullopt;
  const auto* text = found->second.get<std::string>();
  if (text == nullptr) return std::nullopt;
  auto value = trimmed(*text);
  if (value.empty()) return std::nullopt;
  // The view points into the dictionary's string, so the result takes its own copy.
  return std::string(value);
}

}  // namespace

TelemetryConfiguration TelemetryConfiguration::fromInfoDictionary(
    const PropertyList::Dictionary& infoDictionary) {
  TelemetryConfiguration configuration;
  configuration.sentryDSN = setting(infoDictionary, "VantrySentryDSN");
  if (auto key = setting(infoDictionary, "VantryPostHogKey")) {
    auto host = setting(infoDictionary, "VantryPostHogHost");
    configuration.postHog =
        PostHog{*key, host ? *host : std::string(VANTRY_DEFAULT_ANALYTICS_HOST)};
  }
  configuration.environment = Environment::production;
  return configuration;
}

std::string_view to_string(TelemetryConfiguration::Environment environment) {
  return environment == TelemetryConfiguration::Environment::debug ? "debug" : "production";
}

}  // namespace vantry
