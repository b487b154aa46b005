#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantry {

// The snap's name in the name of the scope that snapd runs one of its applications in:
// "snap.<name>.<app>-<random>.scope" (older snapd: "snap.<name>.<app>.<random>.scope"). Nothing
// for any other unit, and for a snap's services and hooks, which are not applications a user
// opened.
std::optional<std::string> snapApplicationName(std::string_view unit);

}  // namespace vantry
