#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantry {

// The length in bytes of the code points at the start of text that accept takes; an invalid
// UTF-8 sequence reaches accept as a negative value.
std::size_t leadingCodePoints(std::string_view text, bool (*accept)(std::int32_t codePoint));

}  // namespace vantry
