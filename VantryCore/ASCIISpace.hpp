#pragma once

#include <string_view>

namespace vantry {

// Space, tab, line feed, vertical tab, form feed and carriage return: what configuration files
// and the C locale count as white space.
constexpr bool isASCIISpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The text without the ASCII white space at either end.
constexpr std::string_view trimmedASCIISpace(std::string_view text) {
  while (!text.empty() && isASCIISpace(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && isASCIISpace(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace vantry
