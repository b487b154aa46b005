/*
 * Builds the doctor's report from one DoctorSystem. The TCP tables, the flow source facts and the
 * store service's answer are fetched first, because several checks draw on them. The checks are
 * then appended in the order the user sees them, so moving a push moves a line of the report.
 */
#include "tools/vantryctl/Doctor.hpp"

#include "VantryStore/ServiceConfigurationStore.hpp"
#include "VantryStore/StoreWire.hpp"
#include "tools/vantryctl/ChromiumDns.hpp"
#include "tools/vantryctl/FirefoxDns.hpp"
#include "tools/vantryctl/FlowSourceCheck.hpp"
#include "tools/vantryctl/PairedPhone.hpp"
#include "tools/vantryctl/ProcNet.hpp"
#include "tools/vantryctl/RelayReach.hpp"
#include "tools/vantryctl/ResolvedDns.hpp"
#include "tools/vantryctl/ServiceStore.hpp"
#include "tools/vantryctl/StoreReach.hpp"
#include "tools/vantryctl/TextFile.hpp"
#include "tools/vantryctl/TunnelInterfaces.hpp"

namespace vantry {

namespace {

constexpr std::uint16_t dnsOverTLSPort = 853;

struct TcpTables {
  std::string ipv4;
  std::string ipv6;
};

// A table that cannot be read becomes empty text, so a kernel without IPv6 does not stop the
// report.
TcpTables tcpTables(const DoctorSystem& system) {
  return {readTextFile(system.proc / "net" / "tcp").value_or(""),
          readTextFile(system.proc / "net" / "tcp6").value_or("")};
}

// Nothing when gsettings cannot be started, fails or is ended by a signal, which keeps "could not
// ask" apart from a parsed answer.
std::optional<DesktopProxy> desktopProxy(const DoctorSystem& system) {
  const auto answer =
      system.runCommand({"gsettings", "list-recursively", "org.gnome.system.proxy"});
  if (!answer || answer->exitStatus != 0) {
    return std::nullopt;
  }
  return gnomeProxy(answer->output);
}

}  // namespace

std::vector<Check> doctorChecks(const DoctorSystem& system) {
  const auto tables = tcpTables(system);
  // Gathered once, so that the flow source, IP family and QUIC checks judge the same findings.
  const FlowSourceFacts source = FlowSourceFacts::of(system);
  // Where the system service runs, the store and the pairing are its, not the user's.
  std::optional<std::variant<StoredFilterConfiguration, FilterError>> service;
  if (!system.storeSocket.empty() && ServiceConfigurationStore::isServing(system.storeSocket)) {
    service = loadFromStoreService(system.storeSocket);
  }
  // Points into `service`. Null both where no service serves and where the service answered with
  // an error.
  const auto* served = service ? std::get_if<StoredFilterConfiguration>(&*service) : nullptr;
  std::vector<Check> checks{
      flowSourceCheck(source),
      service ? serviceStoreCheck(system.storeSocket, *service)
              : storeReachCheck(system.storeDirectory),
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
  // Keeps a dns-over-https line in the report even when there is no browser to judge.
  if (browsers.empty()) {
    browsers.push_back({"dns-over-https", CheckLevel::ok,
                        "no Firefox profile and no Chromium or Chrome settings found", ""});
  }
  checks.insert(checks.end(), browsers.begin(), browsers.end());
  checks.push_back(environmentProxyCheck(proxyVariables(system.environment), system.proxyPort));
  checks.push_back(desktopProxyCheck(desktopProxy(system), system.proxyPort));
  checks.push_back(tunnelCheck(tunnelInterfaces(system.sysClassNet)));
  checks.push_back(relayCheck(system.relayBaseURL, system.relayTimeout));
  // Once a service serves, its answer alone decides: an error from it counts as no paired phone,
  // and the user's settings file is not read.
  checks.push_back(pairedPhoneCheck(
      service
          ? served && servicePairsPhone(*served)
          : holdsPhoneKey(readTextFile(applicationSettingsFile(system.configHome)).value_or(""))));
  return checks;
}

}  // namespace vantry
