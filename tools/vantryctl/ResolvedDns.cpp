/*
 * Finds the DNSOverTLS setting that systemd-resolved's configuration files arrive at, and judges
 * it together with the connections open to port 853. One reader takes the text of a single file;
 * another walks the files in order and lets each later answer replace the earlier one, remembering
 * which file gave it. The check needs both facts, because a program can use DNS over TLS by itself
 * whatever resolved is set to.
 */
#include "tools/vantryctl/ResolvedDns.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "VantryCore/ASCIISpace.hpp"
#include "tools/vantryctl/ReaderText.hpp"
#include "tools/vantryctl/TextFile.hpp"

namespace vantry {

namespace {

// systemd's boolean spellings; anything else it does not accept leaves the setting as it was.
std::optional<std::string> normalized(std::string_view value) {
  const auto lowered = asciiLowercasedText(value);
  for (const auto* yes : {"yes", "y", "true", "t", "on", "1"}) {
    if (lowered == yes) {
      return "yes";
    }
  }
  for (const auto* no : {"no", "n", "false", "f", "off", "0"}) {
    if (lowered == no) {
      return "no";
    }
  }
  // Empty is a valid answer here, meaning a reset to the default, and differs from nothing, which
  // means the value was not understood.
  if (lowered == "opportunistic" || lowered.empty()) {
    return lowered;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> resolvedDnsOverTLS(std::string_view configuration) {
  std::optional<std::string> setting;
  bool inResolve = false;
  forEachLine(configuration, [&](std::string_view text) {
    const auto line = trimmedASCIISpace(text);
    if (line.starts_with('[')) {
      // Each section header decides anew, so a [Resolve] section that appears twice is read both
      // times and one left behind stops counting.
      inResolve = line == "[Resolve]";
      return;
    }
    const auto equals = line.find('=');
    if (!inResolve || line.starts_with('#') || line.starts_with(';') ||
        equals == std::string_view::npos ||
        trimmedASCIISpace(line.substr(0, equals)) != "DNSOverTLS") {
      return;
    }
    // Only an understood value replaces the setting: "DNSOverTLS=yes" followed by
    // "DNSOverTLS=maybe" still gives "yes".
    if (auto value = normalized(trimmedASCIISpace(line.substr(equals + 1)))) {
      setting = std::move(value);
    }
  });
  return setting;
}

DnsOverTLSSetting resolvedDnsOverTLSSetting(const std::filesystem::path& etc) {
  const auto main = etc / "systemd" / "resolved.conf";
  std::vector<std::filesystem::path> files{main};
  std::vector<std::filesystem::path> dropIns;
  std::error_code error;
  // With the error argument, a missing drop-in directory gives an empty walk instead of an
  // exception.
  for (const auto& entry :
       std::filesystem::directory_iterator(etc / "systemd" / "resolved.conf.d", error)) {
    if (entry.path().extension() == ".conf") {
      dropIns.push_back(entry.path());
    }
  }
  // The directory is walked in no particular order, while the last file to set the value wins, so
  // 10-a.conf must be put before 20-b.conf.
  std::sort(dropIns.begin(), dropIns.end(),
            [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
  files.insert(files.end(), dropIns.begin(), dropIns.end());
  DnsOverTLSSetting setting{"no", {}};
  for (const auto& file : files) {
    if (const auto value = resolvedDnsOverTLS(readTextFile(file).value_or(""))) {
      // A reset also drops the source, so the check says "not set"; an explicit "no" keeps its
      // file.
      setting = value->empty() ? DnsOverTLSSetting{"no", {}} : DnsOverTLSSetting{*value, file};
    }
  }
  return setting;
}

Check dnsOverTLSCheck(const DnsOverTLSSetting& setting, std::size_t connectionsTo853) {
  const auto source = setting.source.empty() ? std::string("not set")
                                             : fmt::format("in {}", setting.source.string());
  const auto open = connectionsTo853 == 0
                        ? std::string("no connection to port 853 open")
                        : fmt::format("{} connection(s) to port 853 open", connectionsTo853);
  // Both must hold: with the setting at no but a connection open, some program speaks to port 853
  // itself, and the advice below changes to finding it.
  if (setting.value == "no" && connectionsTo853 == 0) {
    return {"dns-over-tls", CheckLevel::ok,
            fmt::format("systemd-resolved DNSOverTLS=no ({}), {}", source, open), ""};
  }
  return {"dns-over-tls", CheckLevel::warn,
          fmt::format("systemd-resolved DNSOverTLS={} ({}), {}: names sent over TLS pass the "
                      "machine's DNS unseen; the proxy still judges the names programs ask it for",
                      setting.value, source, open),
          setting.value == "no" ? "find the program that talks TLS to port 853"
                                : "set DNSOverTLS=no in /etc/systemd/resolved.conf"};
}

}  // namespace vantry
