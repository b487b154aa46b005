/*
 * Reads a file in chunks into a string, giving nothing on failure or past the size limit.
 */
#include "tools/vantryctl/TextFile.hpp"

#include <fstream>
#include <iterator>

namespace vantry {

namespace {
// A large Firefox profile's prefs.js is a few megabytes.
constexpr std::size_t largestFile = 32 * 1024 * 1024;
}  // namespace

std::optional<std::string> readTextFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return std::nullopt;
  }
  std::string text;
  char buffer[65536];
  // The last, short read fails but still delivers bytes, so gcount is checked too: 70000 bytes
  // arrive as 65536 and 4464.
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(file.gcount()));
    if (text.size() > largestFile) {
      return std::nullopt;
    }
  }
  if (file.bad()) {
    return std::nullopt;
  }
  return text;
}

}  // namespace vantry
