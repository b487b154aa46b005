/*
 * Cuts an application id out of a systemd unit name by stripping the suffix and the random part,
 * then undoing the dash escapes. For example, "app-gnome-org.example.Editor-42.scope" becomes
 * "app-gnome-org.example.Editor", then "org.example.Editor".
 */
#include "Platform/ProcessFacts/DesktopApplicationUnit.hpp"

namespace vantry {

std::optional<std::string> desktopApplicationID(std::string_view unit) {
  std::string_view name;
  if (unit.ends_with(".scope")) {
    name = unit.substr(0, unit.size() - 6);
    const auto random = name.rfind('-');
    // A scope must have a random part, so one without a dash is refused.
    if (random == std::string_view::npos) return std::nullopt;
    name = name.substr(0, random);
  } else if (unit.ends_with(".service")) {
    name = unit.substr(0, unit.size() - 8);
    // Without an '@', find gives npos and the whole name stays.
    name = name.substr(0, name.find('@'));
  } else {
    return std::nullopt;
  }
  if (!name.starts_with("app-")) {
    return std::nullopt;
  }
  // Dashes inside the id are escaped ("\x2d"), so the id is what follows the last dash.
  const std::string_view escaped = name.substr(name.rfind('-') + 1);
  std::string id;
  for (std::size_t at = 0; at < escaped.size(); ++at) {
    if (escaped.substr(at).starts_with("\\x2d")) {
      id.push_back('-');
      // The loop's own step adds the fourth character of the escape.
      at += 3;
    } else {
      id.push_back(escaped[at]);
    }
  }
  if (id.empty()) return std::nullopt;
  return id;
}

}  // namespace vantry
