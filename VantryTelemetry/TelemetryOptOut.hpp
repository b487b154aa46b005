#pragma once

#include <string_view>

namespace vantry {

// The user's own say over telemetry, which comes before what the installation configures: the
// environment variable and the user setting named here. Either one turns telemetry off when it
// holds anything but "on", "1", "true" or "yes" (in any case), "off" above all; unset or empty,
// it leaves the say to the other.
inline constexpr const char* telemetryEnvironmentVariable = "VANTRY_TELEMETRY";
inline constexpr const char* telemetrySettingKey = "vantry.telemetry";

bool telemetryTurnedOff(std::string_view environmentValue, std::string_view settingValue);

}  // namespace vantry
