/*
 * Finds out how flows reach the filter on this machine and words the findings. FlowSourceFacts::of
 * asks systemd, /proc and nft, leaving a fact empty where it could not be learnt or does not
 * apply. kind() then picks one source from those facts, and the checks derive their level, meaning
 * and fix from it. Empty and false differ throughout: a table that could not be listed is not a
 * missing table.
 */
#include "tools/vantryctl/FlowSourceCheck.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "Platform/ProcessFacts/ProcessIds.hpp"
#include "Platform/ProcessFacts/SocketHolder.hpp"
#include "VantryCore/FilterServiceName.hpp"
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

// Without a newline, find gives npos and the whole text is returned.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The program holding the socket that listens on the proxy's port.
std::optional<std::string> listenerOnProxyPort(const DoctorSystem& system) {
  auto inode =
      listenerInode(readTextFile(system.proc / "net" / "tcp").value_or(""), system.proxyPort);
  // The kernel lists a socket bound to an IPv6 address only in tcp6, even one that also accepts
  // IPv4, so the second table is tried before giving up.
  if (!inode) {
    inode =
        listenerInode(readTextFile(system.proc / "net" / "tcp6").value_or(""), system.proxyPort);
  }
  if (!inode) {
    return std::nullopt;
  }
  const auto pid = SocketHolder(system.proc.string()).anyProcess(*inode);
  // The port is taken but its holder is unknown. The empty name says so, where nothing would mean
  // that no one listens; kind() treats the two differently.
  if (!pid) {
    return "";
  }
  // The kernel cuts comm to 15 characters, so a longer filterProgramName would not match it.
  return firstLine(readTextFile(system.proc / std::to_string(*pid) / "comm").value_or(""));
}

std::optional<std::string> systemServiceState(const DoctorSystem& system) {
  std::error_code error;
  // This directory exists only where systemd is the running init. The error_code overload makes an
  // unreadable path count as absent instead of throwing.
  if (!std::filesystem::is_directory(system.run / "systemd" / "system", error)) {
    return std::nullopt;
  }
  const auto answer = system.runCommand({"systemctl", "is-active", filterServiceName});
  // The exit status is left aside on purpose: is-active exits non-zero for a stopped service but
  // still prints its state, such as "inactive" or "failed".
  return answer ? firstLine(answer->output) : "unknown (systemctl could not be run)";
}

// The network namespace a process of `proc` lives in, as its link names it; empty where the link
// cannot be read (another user's process).
std::string networkNamespace(const std::filesystem::path& process) {
  std::error_code error;
  return std::filesystem::read_symlink(process / "ns" / "net", error).string();
}

// A filter process with the netfilter flow source, as its command line says, in this network
// namespace or in one that cannot be read.
std::optional<int> netfilterFilterProcess(const DoctorSystem& system) {
  const auto own = networkNamespace(system.proc / "self");
  for (const std::int32_t pid : processIds(system.proc)) {
    const auto process = system.proc / std::to_string(pid);
    const auto commandLine = readTextFile(process / "cmdline").value_or("");
    std::vector<std::string> arguments;
    // The kernel ends each argument with a NUL, so a program, NUL, "--flow-source", NUL,
    // "netfilter", NUL gives three arguments. The min covers a last argument without its NUL: find
    // gives npos, the end becomes the size, and the loop stops.
    for (std::size_t start = 0; start < commandLine.size();) {
      const auto end = std::min(commandLine.find('\0', start), commandLine.size());
      arguments.push_back(commandLine.substr(start, end - start));
      start = end + 1;
    }
    // Kernel threads have an empty command line. Comparing the file name alone lets the program
    // match whatever folder it was started from.
    if (arguments.empty() ||
        std::filesystem::path(arguments.front()).filename() != filterProgramName) {
      continue;
    }
    const auto option = std::find(arguments.begin(), arguments.end(), "--flow-source");
    // The option has to be followed by its value as a separate argument; the end test must come
    // before option[1] is read.
    if (option == arguments.end() || option + 1 == arguments.end() || option[1] != "netfilter") {
      continue;
    }
    const auto theirs = networkNamespace(process);
    // A process is passed over only when both links were read and differ. Otherwise it counts, and
    // kind() still weighs it against the table.
    if (own.empty() || theirs.empty() || own == theirs) {
      return pid;
    }
  }
  return std::nullopt;
}

// Whether this network namespace holds the filter's table; nothing where nft cannot list tables
// (it needs root).
std::optional<bool> netfilterTableLoaded(const DoctorSystem& system) {
  const auto answer = system.runCommand({"nft", "list", "tables", "inet"});
  // Nothing here, not false: kind() takes false as proof that no filter works in this namespace,
  // which a refused listing does not show.
  if (!answer || answer->exitStatus != 0) {
    return std::nullopt;
  }
  std::istringstream lines(answer->output);
  for (std::string line; std::getline(lines, line);) {
    // nft prints "table inet NAME", and the whole line has to match, so netfilterTableName must
    // carry the family as well as the name.
    if (line == fmt::format("table {}", netfilterTableName)) {
      return true;
    }
  }
  return false;
}

}  // namespace

FlowSourceFacts FlowSourceFacts::of(const DoctorSystem& system) {
  // Values go to the fields by position, so their order has to follow the declaration.
  return {systemServiceState(system), netfilterFilterProcess(system), netfilterTableLoaded(system),
          listenerOnProxyPort(system), system.proxyPort};
}

bool coversEveryProgram(FlowSourceKind kind) {
  return kind == FlowSourceKind::systemService || kind == FlowSourceKind::netfilter;
}

// Worded as a clause, because flowSourceCheck sets it into longer sentences. Without a default
// label, compilers can warn when a new kind is not handled.
std::string_view flowSourceMeaning(FlowSourceKind kind) {
  switch (kind) {
    case FlowSourceKind::systemService:
    case FlowSourceKind::netfilter:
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
    case FlowSourceKind::netfilter:
      return "netfilter";
    case FlowSourceKind::proxy:
      return "proxy";
    case FlowSourceKind::none:
      break;
  }
  return "none";
}

// The order matters, as the first match wins. For example, an active service with its table absent
// and the filter on the proxy port gives proxy, while the same service with an unreadable table
// gives systemService.
FlowSourceKind FlowSourceFacts::kind() const {
  // Without its table here, a filter filters nothing here (it may run in another namespace).
  if (serviceState == "active" && netfilterTable != false) {
    return FlowSourceKind::systemService;
  }
  if (netfilterProcess && netfilterTable != false) {
    return FlowSourceKind::netfilter;
  }
  if (proxyListener && (proxyListener->empty() || *proxyListener == filterProgramName)) {
    return FlowSourceKind::proxy;
  }
  return FlowSourceKind::none;
}

// The branches run from working sources to broken ones and end with nothing found. The two
// failures in the middle come before the proxy branch, so that a running proxy does not cover them
// up.
Check flowSourceCheck(const FlowSourceFacts& facts) {
  const std::string name = "flow source";
  const auto service =
      fmt::format("system service {}", facts.serviceState ? *facts.serviceState : "not installed");
  const auto kind = facts.kind();
  if (kind == FlowSourceKind::systemService) {
    return {name, CheckLevel::ok,
            fmt::format("{} is active: {}", filterServiceName, flowSourceMeaning(kind)), ""};
  }
  if (kind == FlowSourceKind::netfilter) {
    return {name, CheckLevel::warn,
            fmt::format("a netfilter filter (pid {}) runs outside the system service{}: {}, but "
                        "nothing restarts it or starts it at boot",
                        *facts.netfilterProcess,
                        facts.netfilterTable ? "" : " (its table could not be read: run as root)",
                        flowSourceMeaning(kind)),
            fmt::format("install the package and use {}", filterServiceName)};
  }
  if (facts.serviceState == "active") {
    return {name, CheckLevel::fail,
            fmt::format("{} is active but its table ({}) is missing from this network namespace: "
                        "nothing is filtered here",
                        filterServiceName, netfilterTableName),
            fmt::format("systemctl restart {}", filterServiceName)};
  }
  // Reached with no active service and no netfilter process found, so nothing is known to take
  // flows from the table's queue.
  if (facts.netfilterTable == true) {
    return {name, CheckLevel::fail,
            fmt::format("the filter's table ({}) is loaded but no filter answers its queue, {}: "
                        "every flow passes unjudged",
                        netfilterTableName, service),
            fmt::format("start {}, or remove the table: nft delete table {}", filterServiceName,
                        netfilterTableName)};
  }
  if (kind == FlowSourceKind::proxy) {
    return {name, CheckLevel::warn,
            fmt::format("user-level proxy on port {}{}, {}: {}", facts.proxyPort,
                        facts.proxyListener->empty() ? " (its process could not be read)" : "",
                        service, flowSourceMeaning(kind)),
            fmt::format("point programs at 127.0.0.1:{}, or install the system service",
                        facts.proxyPort)};
  }
  // The kind is none here, so a listener, if there is one, has a readable name other than the
  // filter's.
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
  if (coversEveryProgram(kind)) {
    return {name, CheckLevel::ok, fmt::format("{}: both pass the netfilter filter", routes), ""};
  }
  // Without an IPv6 device there is no second way past the filter, so this is ok even when nothing
  // filters; flowSourceCheck reports that case.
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

// Any kind that does not cover every program gets the proxy's warning, none included.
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
