/*
 * Gathers what the doctor needs to know about the machine and runs the checks in display order.
 * thisMachine fills a DoctorSystem with the real paths, environment and command runner;
 * doctorChecks and the helpers take their places and commands from that object, so a test can hand
 * in others. The TCP tables are read once and shared by the proxy and DNS-over-TLS checks, and the
 * flow source facts, once built, decide three of the checks. A file that cannot be read mostly
 * counts as empty text, so one gap does not stop the report.
 */
#include "tools/vantryctl/Doctor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "Platform/ProcessFacts/SocketHolder.hpp"
#include "Platform/ProxyFlowSource/ProxySettings.hpp"
#include "tools/vantryctl/ChromiumDns.hpp"
#include "tools/vantryctl/FirefoxDns.hpp"
#include "tools/vantryctl/FlowSource.hpp"
#include "tools/vantryctl/PairedPhone.hpp"
#include "tools/vantryctl/ProcNet.hpp"
#include "tools/vantryctl/RelayReach.hpp"
#include "tools/vantryctl/ResolvedDns.hpp"
#include "tools/vantryctl/StoreReach.hpp"
#include "tools/vantryctl/TextFile.hpp"
#include "tools/vantryctl/TunnelInterfaces.hpp"

extern char** environ;

namespace vantry {

namespace {

// Long enough for a relay across the world, short enough not to keep the user waiting.
constexpr std::chrono::milliseconds relayConnectTimeout{3000};
constexpr std::uint16_t dnsOverTLSPort = 853;

// Text without a newline comes back whole, since substr accepts npos as a length. Cutting the
// newline matters: FlowSourceFacts::kind compares the service state with exactly "active".
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

struct TcpTables {
  std::string ipv4;
  std::string ipv6;
};

TcpTables tcpTables(const DoctorSystem& system) {
  return {readTextFile(system.proc / "net" / "tcp").value_or(""),
          readTextFile(system.proc / "net" / "tcp6").value_or("")};
}

// The program holding the socket that listens on the proxy's port.
std::optional<std::string> proxyListener(const DoctorSystem& system, const TcpTables& tables) {
  // IPv4 is asked first and IPv6 only when it has no listener, so a listener on an IPv6 socket
  // alone is still found.
  auto inode = listenerInode(tables.ipv4, system.proxyPort);
  if (!inode) {
    inode = listenerInode(tables.ipv6, system.proxyPort);
  }
  if (!inode) {
    return std::nullopt;
  }
  const auto pid = SocketHolder(system.proc.string()).anyProcess(*inode);
  // Nothing means that no one listens; an empty name means that someone does but could not be
  // identified. FlowSourceFacts::kind takes the empty name for the filter's proxy, so the two must
  // stay distinct.
  if (!pid) {
    return "";
  }
  return firstLine(readTextFile(system.proc / std::to_string(*pid) / "comm").value_or(""));
}

std::optional<std::string> serviceState(const DoctorSystem& system) {
  std::error_code error;
  // This folder exists only where systemd runs as the init system, so without it systemctl is not
  // asked.
  if (!std::filesystem::is_directory(system.run / "systemd" / "system", error)) {
    return std::nullopt;
  }
  const auto answer = system.runCommand({"systemctl", "is-active", systemServiceName});
  // The exit status is left aside because is-active exits with a nonzero status for an inactive
  // unit while still printing its state.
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
std::optional<int> netfilterProcess(const DoctorSystem& system) {
  const auto own = networkNamespace(system.proc / "self");
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(system.proc, error)) {
    const auto pidText = entry.path().filename().string();
    // Process folders in /proc have purely numeric names; this passes over entries such as "self"
    // and "net" and leaves stoi below nothing but digits.
    if (pidText.empty() || pidText.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const auto commandLine = readTextFile(entry.path() / "cmdline").value_or("");
    std::vector<std::string> arguments;
    // Arguments in cmdline end with a NUL byte. For the five bytes "a\0bc\0" the first round takes
    // "a" and moves to 2, the second takes "bc" and moves to 5, which ends the loop. The min with
    // the size keeps a last argument that has no NUL after it.
    for (std::size_t start = 0; start < commandLine.size();) {
      const auto end = std::min(commandLine.find('\0', start), commandLine.size());
      arguments.push_back(commandLine.substr(start, end - start));
      start = end + 1;
    }
    // Kernel threads have an empty cmdline, and a process that ended during the scan reads as
    // empty too, so the emptiness test must come before front().
    if (arguments.empty() ||
        std::filesystem::path(arguments.front()).filename() != filterProgramName) {
      continue;
    }
    const auto option = std::find(arguments.begin(), arguments.end(), "--flow-source");
    // The value is the argument after the option, so an option in last place has to be ruled out
    // before option[1] is read.
    if (option == arguments.end() || option + 1 == arguments.end() || option[1] != "netfilter") {
      continue;
    }
    const auto theirs = networkNamespace(entry.path());
    // An unreadable link on either side counts as a match, so without root a filter may be
    // reported that really runs in another namespace.
    if (own.empty() || theirs.empty() || own == theirs) {
      return std::stoi(pidText);
    }
  }
  return std::nullopt;
}

// Whether this network namespace holds the filter's table; nothing where nft cannot list tables
// (it needs root).
std::optional<bool> netfilterTable(const DoctorSystem& system) {
  const auto answer = system.runCommand({"nft", "list", "tables", "inet"});
  // A failed listing must not become false: FlowSourceFacts::kind reads false as proof that the
  // table is missing, but lets an unknown answer pass.
  if (!answer || answer->exitStatus != 0) {
    return std::nullopt;
  }
  std::istringstream lines(answer->output);
  for (std::string line; std::getline(lines, line);) {
    // The whole line is compared, so a table whose name merely begins with the filter's does not
    // count.
    if (line == fmt::format("table {}", netfilterTableName)) {
      return true;
    }
  }
  return false;
}

std::optional<DesktopProxy> desktopProxy(const DoctorSystem& system) {
  const auto answer =
      system.runCommand({"gsettings", "list-recursively", "org.gnome.system.proxy"});
  if (!answer || answer->exitStatus != 0) {
    return std::nullopt;
  }
  return gnomeProxy(answer->output);
}

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

DoctorSystem DoctorSystem::thisMachine(std::filesystem::path storeDirectory) {
  DoctorSystem system;
  system.home = variable("HOME");
  const auto configHome = variable("XDG_CONFIG_HOME");
  system.configHome =
      configHome.empty() ? system.home / ".config" : std::filesystem::path(configHome);
  system.etc = "/etc";
  system.sysClassNet = "/sys/class/net";
  system.proc = "/proc";
  system.run = "/run";
  system.storeDirectory = std::move(storeDirectory);
  // The split is at the first '=', so "A=b=c" becomes A with the value "b=c". Entries without '='
  // are dropped.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals != std::string::npos) {
      system.environment.emplace_back(text.substr(0, equals), text.substr(equals + 1));
    }
  }
  // A nonempty variable overrides the address set at build time; an empty one counts as unset.
  system.relayBaseURL =
      variable("VANTRY_RELAY_URL").empty() ? VANTRY_RELAY_BASE_URL : variable("VANTRY_RELAY_URL");
  system.proxyPort = ProxySettings().listenPort;
  system.relayTimeout = relayConnectTimeout;
  system.runCommand = commandOutput;
  return system;
}

std::vector<Check> doctorChecks(const DoctorSystem& system) {
  const auto tables = tcpTables(system);
  // The values follow the order of the fields in FlowSourceFacts. Several have similar optional
  // types, so reordering either side needs care.
  const FlowSourceFacts source{serviceState(system), netfilterProcess(system),
                               netfilterTable(system), proxyListener(system, tables),
                               system.proxyPort};
  std::vector<Check> checks{
      flowSourceCheck(source),
      storeReachCheck(system.storeDirectory),
      ipFamiliesCheck(source.kind(),
                      ipv4Routes(readTextFile(system.proc / "net" / "route").value_or("")),
                      ipv6Routes(readTextFile(system.proc / "net" / "ipv6_route").value_or(""))),
      quicCheck(source.kind()),
      dnsOverTLSCheck(resolvedDnsOverTLSSetting(system.etc),
                      connectionsToPort(tables.ipv4, dnsOverTLSPort) +
                          connectionsToPort(tables.ipv6, dnsOverTLSPort)),
  };
  auto browsers = firefoxDnsChecks(system.home);
  const auto chromium = chromiumDnsChecks(system.configHome, system.etc);
  browsers.insert(browsers.end(), chromium.begin(), chromium.end());
  // Neither browser function reports a browser it does not find, so this line keeps the subject in
  // the report when both come back empty.
  if (browsers.empty()) {
    browsers.push_back({"dns-over-https", CheckLevel::ok,
                        "no Firefox profile and no Chromium or Chrome settings found", ""});
  }
  checks.insert(checks.end(), browsers.begin(), browsers.end());
  checks.push_back(environmentProxyCheck(proxyVariables(system.environment), system.proxyPort));
  checks.push_back(desktopProxyCheck(desktopProxy(system), system.proxyPort));
  checks.push_back(tunnelCheck(tunnelInterfaces(system.sysClassNet)));
  checks.push_back(relayCheck(system.relayBaseURL, system.relayTimeout));
  checks.push_back(pairedPhoneCheck(
      holdsPhoneKey(readTextFile(applicationSettingsFile(system.configHome)).value_or(""))));
  return checks;
}

}  // namespace vantry
