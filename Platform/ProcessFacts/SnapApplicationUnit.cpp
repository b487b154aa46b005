/*
 * Strips the fixed ends from a systemd unit name and returns what stands before the next dot, so
 * "snap.foo.bar-1.scope" gives "foo".
 */
#include "Platform/ProcessFacts/SnapApplicationUnit.hpp"

namespace vantry {

std::optional<std::string> snapApplicationName(std::string_view unit) {
  constexpr std::string_view prefix = "snap.";
  constexpr std::string_view suffix = ".scope";
  if (!unit.starts_with(prefix) || !unit.ends_with(suffix)) {
    return std::nullopt;
  }
  // In "snap.scope" both ends share a dot and this length wraps round; `substr` clamps it and
  // leaves "scope", which has no dot and is refused.
  const auto rest = unit.substr(prefix.size(), unit.size() - prefix.size() - suffix.size());
  const auto dot = rest.find('.');
  if (dot == 0 || dot == std::string_view::npos) {
    return std::nullopt;
  }
  const auto app = rest.substr(dot + 1);
  if (app.empty() || app.starts_with("hook.")) {
    return std::nullopt;
  }
  return std::string(rest.substr(0, dot));
}

}  // namespace vantry
