/*
 * Reports, for each browser in a small table, whether it resolves names over HTTPS and so goes
 * past the machine's DNS. chromiumDnsChecks looks for a managed policy first and reads the
 * browser's own Local State only when no policy file sets the mode. Both JSON readers go through
 * textAt, and modeCheck turns the mode found into a Check. Nothing is kept between calls, and a
 * browser with neither source adds no check.
 */
#include "tools/vantryctl/ChromiumDns.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "tools/vantryctl/TextFile.hpp"

namespace vantry {

namespace {

struct Browser {
  std::string_view name;
  std::string_view configFolder;  // under ~/.config
  std::string_view policyFolder;  // under /etc
};

// chromiumDnsChecks loops over this table, so a further browser needs a row here. The folders are
// joined to its two arguments and must stay relative, as an absolute path would replace the base.
constexpr Browser browsers[] = {
    {"chromium", "chromium", "chromium/policies/managed"},
    {"chrome", "google-chrome", "opt/chrome/policies/managed"},
};

// The text at `keys` in a JSON document; nothing when the document does not parse or holds
// no text there.
std::optional<std::string> textAt(std::string_view json, std::initializer_list<const char*> keys) {
  // The parser stops at a NUL byte and would read the rest as absent.
  if (json.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  try {
    auto value = nlohmann::json::parse(json);
    // Each key goes one level deeper: with the keys dns_over_https and mode,
    // {"dns_over_https":{"mode":"secure"}} ends at "secure". A missing key, or a value on the way
    // that is no object, ends the walk with nothing.
    for (const auto* key : keys) {
      if (!value.is_object() || !value.contains(key)) {
        return std::nullopt;
      }
      value = value[key];
    }
    return value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Where several files set the mode, the first in name order is reported.
std::optional<std::pair<std::string, std::filesystem::path>> policyMode(
    const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  // A folder that cannot be opened, such as one that does not exist, sets `error` and gives an
  // empty loop instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().extension() == ".json") {
      files.push_back(entry.path());
    }
  }
  // Directory order is unspecified, so sorting makes the answer repeatable: 10-a.json is asked
  // before 20-b.json.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    // An unreadable file counts as empty text, which does not parse, so it is passed over like a
    // file that does not set the mode.
    if (auto mode = chromiumPolicyMode(readTextFile(file).value_or(""))) {
      return std::pair(std::move(*mode), file);
    }
  }
  return std::nullopt;
}

Check modeCheck(std::string_view browser, const std::string& mode, const std::string& source,
                const std::filesystem::path& policyFolder) {
  const auto name = fmt::format("dns-over-https {}", browser);
  const auto fix = fmt::format("set \"DnsOverHttpsMode\": \"off\" in a policy file in {}",
                               policyFolder.string());
  if (mode == "off") {
    return {name, CheckLevel::ok, fmt::format("{}: DNS over HTTPS switched off", source), ""};
  }
  if (mode == "automatic") {
    return {name, CheckLevel::warn,
            fmt::format("{}: automatic, names go over HTTPS wherever the machine's DNS server "
                        "offers it, past the machine's DNS",
                        source),
            fix};
  }
  if (mode == "secure") {
    return {name, CheckLevel::warn,
            fmt::format("{}: secure, names resolved over HTTPS only, past the machine's DNS; the "
                        "proxy still judges the names the browser asks it for",
                        source),
            fix};
  }
  return {name, CheckLevel::warn, fmt::format("{}: the unknown mode \"{}\"", source, mode), fix};
}

}  // namespace

std::optional<std::string> chromiumPolicyMode(std::string_view policyJSON) {
  return textAt(policyJSON, {"DnsOverHttpsMode"});
}

std::optional<std::string> chromiumLocalStateMode(std::string_view localStateJSON) {
  return textAt(localStateJSON, {"dns_over_https", "mode"});
}

std::vector<Check> chromiumDnsChecks(const std::filesystem::path& configHome,
                                     const std::filesystem::path& etc) {
  std::vector<Check> checks;
  for (const auto& browser : browsers) {
    const auto policyFolder = etc / browser.policyFolder;
    if (const auto policy = policyMode(policyFolder)) {
      checks.push_back(modeCheck(browser.name, policy->first,
                                 fmt::format("policy {}", policy->second.string()), policyFolder));
      continue;
    }
    const auto localState = configHome / browser.configFolder / "Local State";
    // An unreadable file means no check at all, while one that reads but does not parse still
    // yields a check, for automatic.
    if (const auto text = readTextFile(localState)) {
      // A browser that never changed the setting uses its default, automatic.
      checks.push_back(modeCheck(browser.name, chromiumLocalStateMode(*text).value_or("automatic"),
                                 "own setting", policyFolder));
    }
  }
  return checks;
}

}  // namespace vantry
