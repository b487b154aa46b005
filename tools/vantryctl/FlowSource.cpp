/*
 * Turns gathered facts about the machine into findings on what the filter covers.
 * FlowSourceFacts::kind() reduces the facts to one source, and the checks word their verdicts from
 * it. flowSourceCheck also goes back to the raw facts, to tell apart the ways in which filtering
 * can be missing.
 */
#include "tools/vantryctl/FlowSource.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vantry {

namespace {

// Gives "IPv4 default route via eth0, wlan0", "IPv4 via eth0" without a default route, or "IPv4 no
// route" without a device.
std::string routesText(std::string_view family, const OutboundRoutes& routes) {
  if (routes.devices.empty()) {
    return fmt::format("{} no route", family);
  }
  return fmt::format("{} {}via {}", family, routes.hasDefault ? "default route " : "",
                     fmt::join(routes.devices, ", "));
}

}  // namespace

bool coversEveryProgram(FlowSourceKind kind) {
  return kind == FlowSourceKind::systemService || kind == FlowSourceKind::netfilter;
}

// Takes the widest source first: service, then a separate netfilter process, then the proxy.
// `netfilterTable != false` also holds when the optional is empty, so a table that could not be
// read does not rule a filter out; only a table known to be absent does.
FlowSourceKind FlowSourceFacts::kind() const {
  // Without its table here, a filter filters nothing here (it may run in another namespace).
  if (serviceState == "active" && netfilterTable != false) {
    return FlowSourceKind::systemService;
  }
  if (netfilterProcess && netfilterTable != false) {
    return FlowSourceKind::netfilter;
  }
  // An empty name means the port is taken by a process that could not be read, which is given the
  // benefit of the doubt.
  if (proxyListener && (proxyListener->empty() || *proxyListener == filterProgramName)) {
    return FlowSourceKind::proxy;
  }
  return FlowSourceKind::none;
}

Check flowSourceCheck(const FlowSourceFacts& facts) {
  const std::string name = "flow source";
  const auto service =
      fmt::format("system service {}", facts.serviceState ? *facts.serviceState : "not installed");
  const auto kind = facts.kind();
  if (kind == FlowSourceKind::systemService) {
    return {name, CheckLevel::ok,
            fmt::format("{} is active: every program's flows are filtered", systemServiceName), ""};
  }
  // kind() returns netfilter only when netfilterProcess is set, so it can be dereferenced here.
  if (kind == FlowSourceKind::netfilter) {
    return {name, CheckLevel::warn,
            fmt::format("a netfilter filter (pid {}) runs outside the system service{}: every "
                        "program's flows are filtered, but nothing restarts it or starts it at "
                        "boot",
                        *facts.netfilterProcess,
                        facts.netfilterTable ? "" : " (its table could not be read: run as root)"),
            fmt::format("install the package and use {}", systemServiceName)};
  }
  // An active service gets this far only when its table is known to be absent. This comes before
  // the proxy branch, so a listening proxy does not hide the failure.
  if (facts.serviceState == "active") {
    return {name, CheckLevel::fail,
            fmt::format("{} is active but its table ({}) is missing from this network namespace: "
                        "nothing is filtered here",
                        systemServiceName, netfilterTableName),
            fmt::format("systemctl restart {}", systemServiceName)};
  }
  // Here the table is loaded, yet neither an active service nor a netfilter process was found. It
  // is also tested before the proxy, so the leftover table is reported even when a proxy runs.
  if (facts.netfilterTable == true) {
    return {name, CheckLevel::fail,
            fmt::format("the filter's table ({}) is loaded but no filter answers its queue, {}: "
                        "every flow passes unjudged",
                        netfilterTableName, service),
            fmt::format("start {}, or remove the table: nft delete table {}", systemServiceName,
                        netfilterTableName)};
  }
  if (kind == FlowSourceKind::proxy) {
    return {name, CheckLevel::warn,
            fmt::format("user-level proxy on port {}{}, {}: only programs set to use the "
                        "proxy are filtered",
                        facts.proxyPort,
                        facts.proxyListener->empty() ? " (its process could not be read)" : "",
                        service),
            fmt::format("point programs at 127.0.0.1:{}, or install the system service",
                        facts.proxyPort)};
  }
  // What remains is no listener at all, or a named one that is not the filter.
  const auto port = facts.proxyListener
                        ? fmt::format("port {} is held by {}, not the filter", facts.proxyPort,
                                      *facts.proxyListener)
                        : fmt::format("no proxy listens on port {}", facts.proxyPort);
  return {name, CheckLevel::fail, fmt::format("{}, {}: nothing is filtered", port, service),
          "start Vantrykey with scripts/run.sh, or give --proxy-port"};
}

Check ipFamiliesCheck(FlowSourceKind kind, const OutboundRoutes& ipv4, const OutboundRoutes& ipv6) {
  const std::string name = "ipv4 ipv6";
  const auto routes = fmt::format("{}; {}", routesText("IPv4", ipv4), routesText("IPv6", ipv6));
  if (coversEveryProgram(kind)) {
    return {name, CheckLevel::ok, fmt::format("{}: both pass the netfilter filter", routes), ""};
  }
  // Holds for any remaining kind, even none: without an IPv6 route there is no extra way out to
  // warn about. The IPv4 routes only appear in the text and do not sway the level.
  if (ipv6.devices.empty()) {
    return {
        name, CheckLevel::ok,
        fmt::format("{}: no IPv6 site is reached past the filter that IPv4 would not be", routes),
        ""};
  }
  return {name, CheckLevel::warn,
          fmt::format("{}: programs not set to use the proxy reach IPv6 sites unfiltered, as "
                      "IPv4 ones; the proxy judges both alike",
                      routes),
          "set programs to use the proxy, or install the system service"};
}

Check quicCheck(FlowSourceKind kind) {
  if (coversEveryProgram(kind)) {
    return {"quic", CheckLevel::ok, "QUIC (UDP) flows pass the netfilter filter", ""};
  }
  return {"quic", CheckLevel::warn,
          "the proxy carries no UDP: proxied browsers fall back from QUIC to TCP, where they are "
          "judged; other programs' QUIC is not filtered",
          "install the system service"};
}

}  // namespace vantry
