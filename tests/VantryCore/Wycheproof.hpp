#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "VantryCore/Bytes.hpp"

namespace vantry::testing {

// Where the public Wycheproof vectors are read in place (never copied into the project).
std::string wycheproofPath(std::string_view file);

// The parsed vector file, or nothing when the shared data folder does not hold it.
std::optional<nlohmann::json> wycheproofVectors(std::string_view file);

// The vectors spell byte strings in hexadecimal.
Bytes fromHex(std::string_view hex);

}  // namespace vantry::testing
