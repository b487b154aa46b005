#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "tools/vantryctl/CommandOutput.hpp"
#include "tools/vantryctl/ProxyConfiguration.hpp"

namespace vantry {

// The machine as `vantryctl doctor` reads it: every place it looks under, so that it can be
// pointed at a prepared tree.
struct DoctorSystem {
  std::filesystem::path home;
  std::filesystem::path configHome;  // $XDG_CONFIG_HOME, else ~/.config
  std::filesystem::path etc;
  std::filesystem::path sysClassNet;
  std::filesystem::path proc;
  std::filesystem::path run;  // holds systemd/system where systemd runs
  std::filesystem::path storeDirectory;
  // The system service's socket; where a service serves on it, the store is the service's.
  std::filesystem::path storeSocket;
  Environment environment;
  std::string relayBaseURL;  // the application's setting; empty for none
  std::uint16_t proxyPort = 0;
  std::chrono::milliseconds relayTimeout{0};
  CommandRunner runCommand;

  // This machine, this process's environment and the application's settings.
  static DoctorSystem thisMachine(std::filesystem::path storeDirectory);
};

}  // namespace vantry
