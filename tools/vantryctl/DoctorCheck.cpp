/*
 * Turns finished checks into text for people or JSON for programs, both in the order given. The
 * JSON's "ok" comes from anyFailed, so warnings leave it true, as does an empty list. The
 * functions hold no state and do not alter the checks.
 */
#include "tools/vantryctl/DoctorCheck.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace vantry {

std::string_view checkLevelName(CheckLevel level) {
  switch (level) {
    case CheckLevel::ok:
      return "ok";
    case CheckLevel::warn:
      return "warn";
    case CheckLevel::fail:
      return "fail";
  }
  // Reached only by a value outside the enumerators, which is then shown as the gravest level.
  return "fail";
}

std::string checkLines(const std::vector<Check>& checks) {
  std::string lines;
  for (const auto& check : checks) {
    // Padding to four characters turns "ok" into "ok  ", so that names line up under "warn" and
    // "fail".
    lines += fmt::format("{:<4} {}: {}", checkLevelName(check.level), check.name, check.meaning);
    lines += check.fix.empty() ? "\n" : fmt::format(" (fix: {})\n", check.fix);
  }
  return lines;
}

std::string checksJSON(const std::vector<Check>& checks) {
  auto list = nlohmann::json::array();
  for (const auto& check : checks) {
    list.push_back({{"name", check.name},
                    {"level", checkLevelName(check.level)},
                    {"meaning", check.meaning},
                    {"fix", check.fix}});
  }
  // Texts read from the machine (a profile's folder name) need not be UTF-8.
  return nlohmann::json{{"checks", list}, {"ok", !anyFailed(checks)}}.dump(
             -1, ' ', false, nlohmann::json::error_handler_t::replace) +
         "\n";
}

bool anyFailed(const std::vector<Check>& checks) {
  return std::any_of(checks.begin(), checks.end(),
                     [](const Check& check) { return check.level == CheckLevel::fail; });
}

}  // namespace vantry
