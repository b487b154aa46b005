#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vantry {

// Replaces the user name in every home-directory path: "/Users/" or "/home/" followed by one or
// more characters that are neither "/", nor white space, nor a double or single quote becomes
// "/Users/<redacted>" or "/home/<redacted>". Matches are replaced left to right, without overlap.
std::string redacted(std::string_view text);

// Redacts every text inside a value: dictionaries keep their keys, lists their order; anything
// other than text is left unchanged.
void redactEverything(nlohmann::json& value);

}  // namespace vantry
