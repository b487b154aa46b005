#include "VantryTelemetry/TelemetryOptOut.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace vantry {

namespace {

bool sameLetters(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

// A word the user did not mean as consent, a typing slip included, counts as no.
bool saysOff(std::string_view value) {
  constexpr std::array<std::string_view, 4> consent{"on", "1", "true", "yes"};
  return !value.empty() && std::none_of(consent.begin(), consent.end(),
                                        [&](auto word) { return sameLetters(value, word); });
}

}  // namespace

bool telemetryTurnedOff(std::string_view environmentValue, std::string_view settingValue) {
  return saysOff(environmentValue) || saysOff(settingValue);
}

}  // namespace vantry
