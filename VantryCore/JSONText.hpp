#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "VantryCore/Decoding.hpp"

namespace vantry {

// The deepest nesting of arrays and objects read from outside text. Every document the system
// reads (relay messages, the stored pairing) is one flat object; keys it does not know are
// ignored, so a newer peer may nest data there, and 32 levels leaves ample room for that. The
// limit keeps an attacker's deeply nested text from exhausting the stack in the recursive copy,
// comparison and writing of the parsed value.
inline constexpr int maxJSONDepth = 32;

// Parses UTF-8 JSON text from outside the process. Fails, with a data-corrupted error at the top
// level, for text that is not one complete JSON value, that holds a NUL byte (the parser would
// stop reading there and ignore the rest), or that nests deeper than maxJSONDepth.
[[nodiscard]] Decoded<nlohmann::json> parseJSONText(std::string_view text);

}  // namespace vantry
