// Base64URL::decode reads text from the wire: it must never crash, and whatever it accepts must be
// the canonical encoding of what it gives back.
#include <cstdlib>
#include <string_view>

#include "VantryCore/Base64URL.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto bytes = vantry::Base64URL::decode(text)) {
    if (vantry::Base64URL::encode(*bytes) != text) {
      std::abort();
    }
  }
  return 0;
}
