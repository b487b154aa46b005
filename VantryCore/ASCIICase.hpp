#pragma once

namespace vantry {

// Case mapping of the ASCII letters alone, for names that compare without regard to ASCII case
// (URL schemes, NFC Forum external types, UUID texts). Every other byte stays as it is.
constexpr char asciiLowercased(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char asciiUppercased(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace vantry
