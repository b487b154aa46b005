#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/vantryctl/DoctorCheck.hpp"

namespace vantry {

using Environment = std::vector<std::pair<std::string, std::string>>;

// A proxy as a program is told of it: its host and port, from "scheme://user@host:port/" or
// "host:port" (the port is the scheme's own where none is given).
struct ProxyAddress {
  std::string host;
  std::uint16_t port = 0;

  // Whether this is the filter's own proxy: a loopback host on `filterPort`.
  bool isFilter(std::uint16_t filterPort) const;
  bool operator==(const ProxyAddress&) const = default;
};
std::optional<ProxyAddress> proxyAddress(std::string_view setting);

// The variables http_proxy, https_proxy and all_proxy in any case that are set, with their
// values, in the order of the environment.
Environment proxyVariables(const Environment& environment);

// GNOME's proxy settings, from `gsettings list-recursively org.gnome.system.proxy`: the mode
// ("none", "manual", "auto"), and in manual mode each kind's (http, https, socks) proxy that
// has a host; in auto mode the configuration URL.
struct DesktopProxy {
  std::string mode;
  std::vector<std::pair<std::string, ProxyAddress>> proxies;
  std::string autoconfigURL;
  bool operator==(const DesktopProxy&) const = default;
};
std::optional<DesktopProxy> gnomeProxy(std::string_view gsettingsList);

// Whether the programs told of a proxy reach the filter through it or go around it.
Check environmentProxyCheck(const Environment& variables, std::uint16_t filterPort);
// `desktop` is nothing where no GNOME settings could be read.
Check desktopProxyCheck(const std::optional<DesktopProxy>& desktop, std::uint16_t filterPort);

}  // namespace vantry
