#pragma once

#include <string>

#include "VantryCore/VantryState.hpp"

namespace vantry {

// An edit's case name and payload, for log lines: "add(domain: example.com)".
std::string describe(const Edit& edit);

}  // namespace vantry
