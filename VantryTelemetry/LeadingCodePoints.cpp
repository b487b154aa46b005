/*
 * Measures an accepted prefix of UTF-8 text by decoding one code point at a time.
 */
#include "VantryTelemetry/LeadingCodePoints.hpp"

#include <unicode/utf8.h>

namespace vantry {

std::size_t leadingCodePoints(std::string_view text, bool (*accept)(std::int32_t codePoint)) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t at = 0;
  while (at < length) {
    // Decoding moves only this copy, so a refused code point is not counted: accepting digits,
    // "12é" gives 2.
    int32_t next = at;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (!accept(c)) break;
    at = next;
  }
  return static_cast<std::size_t>(at);
}

}  // namespace vantry
