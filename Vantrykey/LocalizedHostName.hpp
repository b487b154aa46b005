#pragma once

#include <optional>
#include <string>

namespace vantry {

// The system's pretty host name (hostnamed), else its host name; none when neither is set.
std::optional<std::string> localizedHostName();

}  // namespace vantry
