/*
 * Finds Firefox profiles and reports what each one's preferences say about DNS over HTTPS.
 * firefoxProfiles gathers the folders, firefoxTrrMode scans the text of a preference file without
 * running it as JavaScript, and modeCheck words the result. The small parsing helpers work on
 * string views that they shorten from the front, so each step starts where the last one stopped.
 * An unreadable preference file counts as one that sets no mode.
 */
#include "tools/vantryctl/FirefoxDns.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "tools/vantryctl/ReaderText.hpp"
#include "tools/vantryctl/TextFile.hpp"

namespace vantry {

namespace {

// The quotes are part of the search text, so a longer preference name that begins the same way is
// not matched.
constexpr std::string_view modeName = "\"network.trr.mode\"";

void skipSpaces(std::string_view& text) {
  // With nothing but spaces left the search gives npos, and the min then removes the whole text
  // instead of running past its end.
  text.remove_prefix(std::min(text.find_first_not_of(" \t\r\n"), text.size()));
}

// On a mismatch the leading spaces are gone from `text` all the same; only the expected part is
// left in place.
bool takeAfterSpaces(std::string_view& text, std::string_view expected) {
  skipSpaces(text);
  if (!text.starts_with(expected)) {
    return false;
  }
  text.remove_prefix(expected.size());
  return true;
}

// "(user_)pref(" ends right before `at`, spaces allowed after the parenthesis, on a line that
// is not a comment.
bool calledAsPreference(std::string_view preferences, std::size_t at) {
  // For user_pref( "network.trr.mode", 5) the last non-space before the name is the parenthesis,
  // and the text before that ends with "pref", which fits both pref and user_pref.
  const auto opening = preferences.substr(0, at).find_last_not_of(" \t\r\n");
  if (opening == std::string_view::npos || preferences[opening] != '(' ||
      !preferences.substr(0, opening).ends_with("pref")) {
    return false;
  }
  const auto lineStart = preferences.substr(0, at).rfind('\n');
  auto line = preferences.substr(lineStart == std::string_view::npos ? 0 : lineStart + 1);
  skipSpaces(line);
  return !line.starts_with("//");
}

std::optional<int> valueAfterName(std::string_view rest) {
  if (!takeAfterSpaces(rest, ",")) {
    return std::nullopt;
  }
  skipSpaces(rest);
  int mode = 0;
  // from_chars skips no spaces itself, hence the call before it. In ", 5)" it reads 5 and leaves
  // ")"; in ", 5x)" the "x" fails the parenthesis test, and a number too large for int sets
  // `error`. Both give nothing.
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), mode);
  rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  if (error != std::errc() || !takeAfterSpaces(rest, ")")) {
    return std::nullopt;
  }
  return mode;
}

Check modeCheck(const std::string& profile, std::optional<int> mode) {
  const auto name = fmt::format("dns-over-https firefox {}", profile);
  const std::string keepOff = "set network.trr.mode to 5 in about:config";
  // A profile without the preference and one with 0 get the same verdict, as both leave the choice
  // to Firefox.
  if (!mode || *mode == 0) {
    return {name, CheckLevel::warn,
            fmt::format("network.trr.mode {}: off for now, but Firefox turns DNS over HTTPS on "
                        "by itself in some regions, and then names no longer pass the "
                        "machine's DNS",
                        mode ? "0" : "not set"),
            keepOff};
  }
  switch (*mode) {
    case 5:
      return {name, CheckLevel::ok, "network.trr.mode 5: DNS over HTTPS switched off", ""};
    case 2:
      return {name, CheckLevel::warn,
              "network.trr.mode 2: names resolved over HTTPS first, past the machine's DNS; the "
              "proxy still judges the names Firefox asks it for",
              keepOff};
    case 3:
      return {name, CheckLevel::warn,
              "network.trr.mode 3: names resolved over HTTPS only, past the machine's DNS; the "
              "proxy still judges the names Firefox asks it for",
              keepOff};
    default:
      return {name, CheckLevel::warn,
              fmt::format("network.trr.mode {}: a mode Firefox no longer uses", *mode), keepOff};
  }
}

}  // namespace

std::optional<int> firefoxTrrMode(std::string_view preferences) {
  std::optional<int> mode;
  for (auto at = preferences.find(modeName); at != std::string_view::npos;
       at = preferences.find(modeName, at + 1)) {
    if (!calledAsPreference(preferences, at)) {
      continue;
    }
    // Later calls replace earlier ones, so 2 followed by 5 gives 5. A call whose value cannot be
    // read leaves the earlier mode standing.
    if (const auto value = valueAfterName(preferences.substr(at + modeName.size()))) {
      mode = value;
    }
  }
  return mode;
}

std::vector<std::filesystem::path> firefoxProfiles(const std::filesystem::path& home) {
  const auto root = home / ".mozilla" / "firefox";
  // The set joins both sources: a folder found by the scan and named again in profiles.ini is kept
  // once, because both are normalized before insertion.
  std::set<std::filesystem::path> profiles;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(root, error)) {
    if (entry.is_directory(error) && (std::filesystem::exists(entry.path() / "prefs.js", error) ||
                                      std::filesystem::exists(entry.path() / "user.js", error))) {
      profiles.insert(entry.path().lexically_normal());
    }
  }
  // profiles.ini: [ProfileN] sections with Path= and IsRelative=1 (relative to the root) or 0.
  const auto ini = readTextFile(root / "profiles.ini").value_or("");
  std::optional<std::string> path;
  bool relative = true;
  // A section's keys may come in either order, so the folder is built only when the section ends.
  // The reset keeps one section's values out of the next, and a missing IsRelative counts as
  // relative.
  auto endSection = [&] {
    if (path) {
      const auto folder = relative ? root / *path : std::filesystem::path(*path);
      if (std::filesystem::is_directory(folder, error)) {
        profiles.insert(folder.lexically_normal());
      }
    }
    path.reset();
    relative = true;
  };
  forEachLine(ini, [&](std::string_view line) {
    if (line.starts_with('[')) {
      endSection();
    } else if (line.starts_with("Path=") && line.size() > 5) {
      path = std::string(line.substr(5));
    } else if (line.starts_with("IsRelative=")) {
      relative = line.substr(11) != "0";
    }
  });
  // No header follows the last section, so it has to be closed here or its profile would be lost.
  endSection();
  return {profiles.begin(), profiles.end()};
}

std::vector<Check> firefoxDnsChecks(const std::filesystem::path& home) {
  std::vector<Check> checks;
  const auto root = (home / ".mozilla" / "firefox").lexically_normal();
  for (const auto& profile : firefoxProfiles(home)) {
    auto mode = firefoxTrrMode(readTextFile(profile / "prefs.js").value_or(""));
    // user.js replaces the mode only when it sets one; otherwise the value from prefs.js stays.
    if (const auto own = firefoxTrrMode(readTextFile(profile / "user.js").value_or(""))) {
      mode = own;
    }
    const auto relative = profile.lexically_relative(root);
    // A profile below the root is shown by its short name, such as abc.default. For one elsewhere
    // the relative path begins with "..", or is empty when none can be formed, and the full path
    // is shown.
    const bool inside = !relative.empty() && *relative.begin() != "..";
    checks.push_back(modeCheck((inside ? relative : profile).string(), mode));
  }
  return checks;
}

}  // namespace vantry
