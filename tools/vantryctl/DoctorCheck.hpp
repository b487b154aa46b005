#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantry {

// How a finding bears on blocking: `ok` covered, `warn` a way around the filter or something to
// set up, `fail` the filter does not work as the user expects.
enum class CheckLevel { ok, warn, fail };

std::string_view checkLevelName(CheckLevel level);

// One line of `vantryctl doctor`: what was checked, what was found and what it means, and the
// fix in a few words (empty when there is nothing to do).
struct Check {
  std::string name;
  CheckLevel level;
  std::string meaning;
  std::string fix;

  bool operator==(const Check&) const = default;
};

// "LEVEL NAME: MEANING (fix: FIX)", one line per check.
std::string checkLines(const std::vector<Check>& checks);

// {"checks":[{"name","level","meaning","fix"}...],"ok":BOOL} on one line; "ok" is false when a
// check failed.
std::string checksJSON(const std::vector<Check>& checks);

bool anyFailed(const std::vector<Check>& checks);

}  // namespace vantry
