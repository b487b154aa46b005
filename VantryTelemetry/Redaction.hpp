#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vantry {

// Replaces the user name in every home-directory path: "/Users/" or "/home/" followed by the
// whole path component, every byte up to the next "/" or the end of the text (at least one),
// becomes "/Users/<redacted>" or "/home/<redacted>". Matches are replaced left to right, without
// overlap.
std::string redacted(std::string_view text);

// Redacts every text inside a value: dictionaries keep their keys, lists their order; anything
// other than text is left unchanged.
void redactEverything(nlohmann::json& value);

}  // namespace vantry
