/*
 * Reads proxy settings from two places, the environment's variables and GNOME's settings listing,
 * and judges whether programs that follow them reach the filter or go around it. Both readers
 * bring their values to host and port pairs, so one loopback-and-port test and one formatter serve
 * both checks. The checks take what was read as plain data and touch neither the environment nor
 * the desktop. What cannot be read as a proxy is reported with a warning, not dropped.
 */
#include "tools/vantryctl/ProxyConfiguration.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "VantryCore/ConnectTarget.hpp"
#include "tools/vantryctl/ReaderText.hpp"

namespace vantry {

namespace {

constexpr std::string_view gnomeSchema = "org.gnome.system.proxy";
// curl's default proxy port, where the setting gives none (443 for an https proxy).
constexpr std::uint16_t defaultProxyPort = 1080;
constexpr std::uint16_t defaultHttpsProxyPort = 443;

// A GVariant text value: 'text' without its quotes, a number as it is.
std::string_view unquoted(std::string_view value) {
  // The size test keeps a lone quote from counting as both ends. A quoted empty text becomes
  // empty, which lets gnomeProxy see a blank host as not set; 8080 passes unchanged.
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

std::string described(const ProxyAddress& address) {
  // A colon in the host means an IPv6 address, which needs brackets to keep its port apart: ::1
  // with 1080 gives [::1]:1080.
  return address.host.find(':') == std::string::npos
             ? fmt::format("{}:{}", address.host, address.port)
             : fmt::format("[{}]:{}", address.host, address.port);
}

// "NAME=VALUE, NAME=VALUE" with whether all of them name the filter.
std::pair<std::string, bool> listed(const std::vector<std::pair<std::string, ProxyAddress>>& named,
                                    std::uint16_t filterPort) {
  std::string text;
  // Starts true, so an empty list also counts as all filter; each caller has to rule that case out
  // itself.
  bool allFilter = true;
  for (const auto& [name, address] : named) {
    text += fmt::format("{}{}={}", text.empty() ? "" : ", ", name, described(address));
    allFilter = allFilter && address.isFilter(filterPort);
  }
  return {text, allFilter};
}

}  // namespace

bool ProxyAddress::isFilter(std::uint16_t filterPort) const {
  const auto lowered = asciiLowercasedText(host);
  // Host and port must both match, since another proxy may listen on loopback: with filterPort
  // 1080, localhost:1080 is the filter and localhost:3128 is not.
  return port == filterPort &&
         (lowered == "localhost" || lowered == "::1" || lowered.starts_with("127."));
}

std::optional<ProxyAddress> proxyAddress(std::string_view setting) {
  std::string scheme;
  if (const auto separator = setting.find("://"); separator != std::string_view::npos) {
    scheme = asciiLowercasedText(setting.substr(0, separator));
    setting.remove_prefix(separator + 3);
  }
  setting = setting.substr(0, setting.find('/'));
  // The last @ ends the user part, so an @ inside a password does not become part of the host.
  if (const auto at = setting.rfind('@'); at != std::string_view::npos) {
    setting.remove_prefix(at + 1);
  }
  ProxyAddress address;
  std::string_view port;
  if (setting.starts_with('[')) {
    const auto close = setting.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    address.host = std::string(setting.substr(1, close - 1));
    const auto rest = setting.substr(close + 1);
    // After the bracket only a port or the end may follow: [::1]:1080 and [::1] are read, [::1]x
    // is refused.
    if (!rest.empty() && !rest.starts_with(':')) {
      return std::nullopt;
    }
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    // Without brackets the host ends at the first colon, so an IPv6 address has to be bracketed:
    // ::1 alone leaves an empty host and is refused below.
    const auto colon = setting.find(':');
    address.host = std::string(setting.substr(0, colon));
    port = colon == std::string_view::npos ? std::string_view() : setting.substr(colon + 1);
  }
  if (address.host.empty()) {
    return std::nullopt;
  }
  if (port.empty()) {
    address.port = scheme == "https" ? defaultHttpsProxyPort : defaultProxyPort;
    return address;
  }
  const auto number = portNumber(port);
  if (!number) {
    return std::nullopt;
  }
  address.port = *number;
  return address;
}

Environment proxyVariables(const Environment& environment) {
  Environment found;
  for (const auto& [name, value] : environment) {
    const auto lowered = asciiLowercasedText(name);
    // A variable set to the empty text counts as not set. Names keep their own spelling, so
    // http_proxy and HTTP_PROXY are both listed when both are set.
    if ((lowered == "http_proxy" || lowered == "https_proxy" || lowered == "all_proxy") &&
        !value.empty()) {
      found.emplace_back(name, value);
    }
  }
  return found;
}

// Each line is "schema key value". The part of the schema after the common prefix becomes the
// kind: "org.gnome.system.proxy.http port 8080" is stored as "http port" with 8080, and the root
// schema's mode as plain "mode". Without a mode there is no answer, since the mode decides which
// other values count.
std::optional<DesktopProxy> gnomeProxy(std::string_view gsettingsList) {
  std::map<std::string, std::string, std::less<>> values;  // "kind key" or "key"
  forEachLine(gsettingsList, [&](std::string_view line) {
    const auto firstSpace = line.find(' ');
    const auto secondSpace = line.find(' ', firstSpace + 1);
    // This also catches a line with no space at all: firstSpace + 1 then wraps to 0, and the
    // second search finds nothing either.
    if (secondSpace == std::string_view::npos || !line.starts_with(gnomeSchema)) {
      return;
    }
    auto kind = line.substr(gnomeSchema.size(), firstSpace - gnomeSchema.size());
    // The prefix alone would also match a longer schema name that merely begins the same way; only
    // the schema itself or a child after a dot is taken.
    if (!kind.empty() && !kind.starts_with('.')) {
      return;
    }
    kind.remove_prefix(kind.empty() ? 0 : 1);
    const auto key = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    values[fmt::format("{}{}{}", kind, kind.empty() ? "" : " ", key)] =
        std::string(unquoted(line.substr(secondSpace + 1)));
  });
  const auto mode = values.find("mode");
  if (mode == values.end()) {
    return std::nullopt;
  }
  DesktopProxy desktop{mode->second, {}, {}};
  if (desktop.mode == "auto") {
    desktop.autoconfigURL = values["autoconfig-url"];
  }
  if (desktop.mode == "manual") {
    for (const auto* kind : {"http", "https", "socks"}) {
      const auto host = values[fmt::format("{} host", kind)];
      const auto port = portNumber(values[fmt::format("{} port", kind)]);
      // A kind without a host is unused and left out. One with a host but no readable port stays
      // in the list with port 0, so the check still shows it.
      if (!host.empty()) {
        desktop.proxies.emplace_back(kind, ProxyAddress{host, port.value_or(0)});
      }
    }
  }
  return desktop;
}

Check environmentProxyCheck(const Environment& variables, std::uint16_t filterPort) {
  if (variables.empty()) {
    return {"proxy environment", CheckLevel::ok, "no proxy variable set", ""};
  }
  std::vector<std::pair<std::string, ProxyAddress>> named;
  std::vector<std::string> unreadable;
  for (const auto& [name, value] : variables) {
    if (const auto address = proxyAddress(value)) {
      named.emplace_back(name, *address);
    } else {
      unreadable.push_back(name);
    }
  }
  auto [text, allFilter] = listed(named, filterPort);
  for (const auto& name : unreadable) {
    text += fmt::format("{}{}=(unreadable)", text.empty() ? "" : ", ", name);
  }
  // When no value could be read, named is empty and allFilter is true, so the unreadable list has
  // to be tested as well.
  if (allFilter && unreadable.empty()) {
    return {"proxy environment", CheckLevel::ok,
            fmt::format("{}: programs that read these use the filter's proxy", text), ""};
  }
  return {
      "proxy environment", CheckLevel::warn,
      fmt::format("{}: programs that read these go through another proxy, around the filter", text),
      fmt::format("point them at 127.0.0.1:{} or unset them", filterPort)};
}

Check desktopProxyCheck(const std::optional<DesktopProxy>& desktop, std::uint16_t filterPort) {
  const std::string name = "proxy desktop";
  if (!desktop) {
    return {name, CheckLevel::ok, "no GNOME proxy settings found", ""};
  }
  const auto fix = fmt::format("set the desktop's SOCKS proxy to 127.0.0.1:{}", filterPort);
  if (desktop->mode == "none") {
    return {name, CheckLevel::ok, "GNOME proxy mode none", ""};
  }
  if (desktop->mode == "auto") {
    return {name, CheckLevel::warn,
            fmt::format("GNOME proxy mode auto ('{}'): a configuration file picks each "
                        "connection's proxy, maybe around the filter",
                        desktop->autoconfigURL),
            fix};
  }
  const auto [text, allFilter] = listed(desktop->proxies, filterPort);
  // Manual mode with no host set leaves the list empty, which listed reports as all filter; the
  // emptiness test sends that case to the warning, as it does a mode not known here.
  if (desktop->mode == "manual" && allFilter && !desktop->proxies.empty()) {
    return {
        name, CheckLevel::ok,
        fmt::format("GNOME proxy mode manual, {}: desktop programs use the filter's proxy", text),
        ""};
  }
  return {name, CheckLevel::warn,
          fmt::format("GNOME proxy mode {}{}{}: desktop programs go around the filter",
                      desktop->mode, text.empty() ? "" : ", ", text),
          fix};
}

}  // namespace vantry
