/*
 * Makes text fit for a single log line, either by reversible escaping in quotes or by blanking
 * control characters.
 */
#include "Platform/Log/LogText.hpp"

#include <fmt/format.h>

namespace vantry {

namespace {

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

std::string quotedForLog(std::string_view value) {
  std::string quoted = "\"";
  for (const char c : value) {
    // Where char is signed, byte 0xc3 would be negative and miss the 0x80 test, hence the cast.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default:
        if (isControl(byte) || byte >= 0x80) {
          quoted += fmt::format("\\x{:02x}", byte);
        } else {
          quoted += c;
        }
    }
  }
  return quoted + "\"";
}

std::string oneLogLine(std::string_view message) {
  std::string line(message);
  for (auto& c : line) {
    if (isControl(static_cast<unsigned char>(c))) {
      // Replaces byte for byte, so the length stays and UTF-8 sequences pass unchanged.
      c = ' ';
    }
  }
  return line;
}

}  // namespace vantry
