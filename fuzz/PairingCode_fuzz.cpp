// PairingCode::fromString reads whatever a scanned QR code holds: it must never crash, and every
// code it accepts must write a text that reads back as the same code.
#include <cstdlib>
#include <string_view>

#include "VantryCore/PairingCode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto code = vantry::PairingCode::fromString(text)) {
    const auto written = code->string();
    const auto reread = vantry::PairingCode::fromString(written);
    if (!reread || *reread != *code || reread->string() != written || code->macName().empty()) {
      std::abort();
    }
  }
  return 0;
}
