#include "VantryTelemetry/Redaction.hpp"

#include <unicode/uchar.h>

#include <array>

#include "VantryTelemetry/LeadingCodePoints.hpp"

namespace vantry {

namespace {

constexpr std::array<std::string_view, 2> homePrefixes{"/Users/", "/home/"};

// A user name ends at "/", white space or a quote; an invalid UTF-8 byte belongs to the name.
bool isNameCharacter(int32_t c) {
  return c != '/' && c != '"' && c != '\'' && !(c >= 0 && u_isUWhiteSpace(c));
}

}  // namespace

std::string redacted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    bool replaced = false;
    if (text[at] == '/') {
      for (auto prefix : homePrefixes) {
        if (text.compare(at, prefix.size(), prefix) != 0) continue;
        const std::size_t name =
            leadingCodePoints(text.substr(at + prefix.size()), isNameCharacter);
        if (name == 0) break;
        out.append(prefix).append("<redacted>");
        at += prefix.size() + name;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(text[at++]);
  }
  return out;
}

void redactEverything(nlohmann::json& value) {
  if (value.is_string()) {
    value = redacted(value.get_ref<const std::string&>());
  } else if (value.is_object() || value.is_array()) {
    for (auto& element : value) redactEverything(element);
  }
}

}  // namespace vantry
