/*
 * Loads JSON test vectors from the shared data folder and decodes the hexadecimal strings in them,
 * throwing on input that is not valid hexadecimal.
 */
#include "tests/VantryCore/Wycheproof.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

namespace vantry::testing {

void loadWycheproofVectors(std::string_view file, std::optional<nlohmann::json>& vectors) {
  const auto path = std::string(VANTRY_SHARED_DATA) + "/wycheproof/" + std::string(file);
  std::ifstream stream(path);
  if (!stream) {
    // GTEST_SKIP returns from this function but not from the calling test, which recognises the
    // skip by the empty optional.
    vectors.reset();
    GTEST_SKIP() << "Wycheproof vectors not found at " << path;
  }
  vectors = nlohmann::json::parse(stream);
}

Bytes fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) {
    throw std::invalid_argument("odd number of hexadecimal digits");
  }
  const auto digit = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    throw std::invalid_argument("not a hexadecimal digit");
  };
  Bytes bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    // The first digit is the high half: "4f" gives 4 << 4 | 15, which is 79. An empty string gives
    // no bytes.
    bytes.push_back(static_cast<std::uint8_t>(digit(hex[i]) << 4 | digit(hex[i + 1])));
  }
  return bytes;
}

}  // namespace vantry::testing
