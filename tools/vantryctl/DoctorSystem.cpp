/*
 * Fills a DoctorSystem with the real machine's paths, this process's environment and the real
 * command runner. The checks reach the system through these fields, so a prepared tree can stand
 * in for them.
 */
#include "tools/vantryctl/DoctorSystem.hpp"

#include <cstdlib>

#include "Platform/ProxyFlowSource/ProxySettings.hpp"
#include "VantryStore/StoreWire.hpp"

extern char** environ;

namespace vantry {

namespace {

// Long enough for a relay across the world, short enough not to keep the user waiting.
constexpr std::chrono::milliseconds relayConnectTimeout{3000};

// Unset and empty both give "", so an empty XDG_CONFIG_HOME falls back to ~/.config just as an
// unset one does.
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
  system.storeSocket = StoreWire::socketPath();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // Split at the first '=' only: "A=b=c" gives the name "A" and the value "b=c". An entry
    // without '=' is skipped.
    const auto equals = text.find('=');
    if (equals != std::string::npos) {
      system.environment.emplace_back(text.substr(0, equals), text.substr(equals + 1));
    }
  }
  system.relayBaseURL =
      variable("VANTRY_RELAY_URL").empty() ? VANTRY_RELAY_BASE_URL : variable("VANTRY_RELAY_URL");
  system.proxyPort = ProxySettings().listenPort;
  system.relayTimeout = relayConnectTimeout;
  system.runCommand = commandOutput;
  return system;
}

}  // namespace vantry
