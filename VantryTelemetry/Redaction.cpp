#include "VantryTelemetry/Redaction.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>

namespace vantry {

namespace {

constexpr std::array<std::string_view, 2> homePrefixes{"/Users/", "/home/"};

// The length of the user name at the start of text: the characters up to the first "/", white
// space or quote. An invalid UTF-8 byte counts as a character of the name.
std::size_t nameLength(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t at = 0;
  while (at < length) {
    int32_t next = at;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (c == '/' || c == '"' || c == '\'' || (c >= 0 && u_isUWhiteSpace(c))) break;
    at = next;
  }
  return static_cast<std::size_t>(at);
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
        const std::size_t name = nameLength(text.substr(at + prefix.size()));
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
