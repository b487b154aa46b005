#include "tools/vantryctl/FlowSource.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "Platform/ProcessFacts/SocketHolder.hpp"
#include "tools/vantryctl/TextFile.hpp"

namespace vantry {

namespace {

std::string routesText(std::string_view family, const OutboundRoutes& routes) {
  if (routes.devices.empty()) {
    return fmt::format("{} no route", family);
  }
  return fmt::format("{} {}via {}", family, routes.hasDefault ? "default route " : "",
                     fmt::join(routes.devices, ", "));
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The program holding the socket that listens on the proxy's port.
std::optional<std::string> listenerOnProxyPort(const DoctorSystem& system) {
  auto inode =
      listenerInode(readTextFile(system.proc / "net" / "tcp").value_or(""), system.proxyPort);
  if (!inode) {
    inode =
        listenerInode(readTextFile(system.proc / "net" / "tcp6").value_or(""), system.proxyPort);
  }
  if (!inode) {
    return std::nullopt;
  }
  const auto pid = SocketHolder(system.proc.string()).anyProcess(*inode);
  if (!pid) {
    return "";
  }
  return firstLine(readTextFile(system.proc / std::to_string(*pid) / "comm").value_or(""));
}

std::optional<std::string> systemServiceState(const DoctorSystem& system) {
  std::error_code error;
  if (!std::filesystem::is_directory(system.run / "systemd" / "system", error)) {
    return std::nullopt;
  }
  const auto answer = system.runCommand({"systemctl", "is-active", systemServiceName});
  return answer ? firstLine(answer->output) : "unknown (systemctl could not be run)";
}

}  // namespace

FlowSourceFacts FlowSourceFacts::of(const DoctorSystem& system) {
  return {systemServiceState(system), listenerOnProxyPort(system), system.proxyPort};
}

std::string_view flowSourceMeaning(FlowSourceKind kind) {
  switch (kind) {
    case FlowSourceKind::systemService:
      return "every program on this computer is filtered";
    case FlowSourceKind::proxy:
      return "only programs set to use the proxy are filtered";
    case FlowSourceKind::none:
      break;
  }
  return "nothing is filtered";
}

std::string_view flowSourceName(FlowSourceKind kind) {
  switch (kind) {
    case FlowSourceKind::systemService:
      return "systemService";
    case FlowSourceKind::proxy:
      return "proxy";
    case FlowSourceKind::none:
      break;
  }
  return "none";
}

FlowSourceKind FlowSourceFacts::kind() const {
  if (serviceState == "active") {
    return FlowSourceKind::systemService;
  }
  if (proxyListener && (proxyListener->empty() || *proxyListener == filterProgramName)) {
    return FlowSourceKind::proxy;
  }
  return FlowSourceKind::none;
}

Check flowSourceCheck(const FlowSourceFacts& facts) {
  const std::string name = "flow source";
  const auto service =
      fmt::format("system service {}", facts.serviceState ? *facts.serviceState : "not installed");
  switch (facts.kind()) {
    case FlowSourceKind::systemService:
      return {name, CheckLevel::ok,
              fmt::format("{} is active: {}", systemServiceName,
                          flowSourceMeaning(FlowSourceKind::systemService)),
              ""};
    case FlowSourceKind::proxy:
      return {name, CheckLevel::warn,
              fmt::format("user-level proxy on port {}{}, {}: {}", facts.proxyPort,
                          facts.proxyListener->empty() ? " (its process could not be read)" : "",
                          service, flowSourceMeaning(FlowSourceKind::proxy)),
              fmt::format("point programs at 127.0.0.1:{}, or install the system service",
                          facts.proxyPort)};
    case FlowSourceKind::none:
      break;
  }
  const auto port = facts.proxyListener
                        ? fmt::format("port {} is held by {}, not the filter", facts.proxyPort,
                                      *facts.proxyListener)
                        : fmt::format("no proxy listens on port {}", facts.proxyPort);
  return {name, CheckLevel::fail,
          fmt::format("{}, {}: {}", port, service, flowSourceMeaning(FlowSourceKind::none)),
          "start Vantrykey with scripts/run.sh, or give --proxy-port"};
}

Check ipFamiliesCheck(FlowSourceKind kind, const OutboundRoutes& ipv4, const OutboundRoutes& ipv6) {
  const std::string name = "ipv4 ipv6";
  const auto routes = fmt::format("{}; {}", routesText("IPv4", ipv4), routesText("IPv6", ipv6));
  if (kind == FlowSourceKind::systemService) {
    return {name, CheckLevel::ok, fmt::format("{}: both pass the system service", routes), ""};
  }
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
  if (kind == FlowSourceKind::systemService) {
    return {"quic", CheckLevel::ok, "QUIC (UDP) flows pass the system service", ""};
  }
  return {"quic", CheckLevel::warn,
          "the proxy carries no UDP: proxied browsers fall back from QUIC to TCP, where they are "
          "judged; other programs' QUIC is not filtered",
          "install the system service"};
}

}  // namespace vantry
