#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "VantryCore/ASCIICase.hpp"

namespace vantry {

// What the doctor's readers share: files read line by line, names compared without case.

// Calls `visit` with each line of `text`, without its "\n" or "\r\n".
template <typename Visit>
void forEachLine(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const auto end = std::min(text.find('\n'), text.size());
    auto line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    visit(line);
  }
}

inline std::string asciiLowercasedText(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](char c) { return asciiLowercased(c); });
  return lowered;
}

}  // namespace vantry
