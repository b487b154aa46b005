/*
 * Copies text in one left-to-right pass, putting a fixed marker in place of the component after a
 * home prefix; the JSON walk recurses through containers and runs that pass on the strings it
 * reaches.
 */
#include "VantryTelemetry/Redaction.hpp"

#include <algorithm>
#include <array>

namespace vantry {

namespace {

constexpr std::array<std::string_view, 2> homePrefixes{"/Users/", "/home/"};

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
        // A user name may hold spaces, quotes or any other byte: only "/" ends it.
        const std::size_t start = at + prefix.size();
        // With no later slash, find gives npos and min turns it into the text's length:
        // "/home/ann" ends at 9.
        const std::size_t end = std::min(text.find('/', start), text.size());
        // An empty component, as in "/home//x", names nobody and is copied unchanged.
        if (end == start) break;
        out.append(prefix).append("<redacted>");
        // Resumes on the slash itself, since it may open the next match, as in "/home/a/home/b".
        at = end;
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
