#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tools/vantryctl/Doctor.hpp"
#include "tools/vantryctl/DoctorCheck.hpp"
#include "tools/vantryctl/ProcNet.hpp"

namespace vantry {

// Where the filter sees flows from: the system service sees every program's, the user-level
// proxy only those of programs set to use it.
enum class FlowSourceKind { systemService, proxy, none };

struct FlowSourceFacts {
  // `systemctl is-active` on the system service; nothing where systemd does not run.
  std::optional<std::string> serviceState;
  // The program listening on the proxy's port ("" where its process cannot be read); nothing
  // where none listens.
  std::optional<std::string> proxyListener;
  std::uint16_t proxyPort = 0;

  // The machine's service and the listener on its proxy port.
  static FlowSourceFacts of(const DoctorSystem& system);

  FlowSourceKind kind() const;
};

// The name of the filter's program, as a listener's process names itself.
inline constexpr const char* filterProgramName = "VantryFilter";
inline constexpr const char* systemServiceName = "vantryfilter.service";

// What the filter covers with that source, for the user.
std::string_view flowSourceMeaning(FlowSourceKind kind);
// The source's name in `vantryctl state` ("systemService", "proxy", "none").
std::string_view flowSourceName(FlowSourceKind kind);

Check flowSourceCheck(const FlowSourceFacts& facts);
// What the active source covers of IPv4 and IPv6, given the routes that leave the machine.
Check ipFamiliesCheck(FlowSourceKind kind, const OutboundRoutes& ipv4, const OutboundRoutes& ipv6);
Check quicCheck(FlowSourceKind kind);

}  // namespace vantry
