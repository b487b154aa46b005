#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "VantryCore/Bytes.hpp"

namespace vantry::testing {

// Reads a vector file in place from the shared data folder (never copied into the project) into
// vectors; when the folder does not hold it, leaves vectors empty and skips the calling test,
// which then returns.
void loadWycheproofVectors(std::string_view file, std::optional<nlohmann::json>& vectors);

// The vectors spell byte strings in hexadecimal.
Bytes fromHex(std::string_view hex);

}  // namespace vantry::testing
