#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantry {

// The application id in the name of a systemd unit that a desktop launched an application in:
// "app[-<launcher>]-<application id>-<random>.scope" or
// "app[-<launcher>]-<application id>[@<random>].service". Nothing for any other unit.
std::optional<std::string> desktopApplicationID(std::string_view unit);

}  // namespace vantry
