#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tools/vantryctl/DoctorCheck.hpp"
#include "tools/vantryctl/DoctorSystem.hpp"
#include "tools/vantryctl/ProcNet.hpp"

namespace vantry {

// Where the filter sees flows from: the system service, and a netfilter filter started by hand
// (as root, outside systemd), see every program's; the user-level proxy only those of programs
// set to use it.
enum class FlowSourceKind { systemService, netfilter, proxy, none };

// Whether the source judges every program's flows.
bool coversEveryProgram(FlowSourceKind kind);

struct FlowSourceFacts {
  // `systemctl is-active` on the system service; nothing where systemd does not run.
  std::optional<std::string> serviceState;
  // A filter process with the netfilter flow source in this network namespace (or in one that
  // cannot be told apart), whoever started it; nothing where none runs.
  std::optional<int> netfilterProcess;
  // Whether the filter's table is loaded in this network namespace; nothing where that cannot
  // be read (without root, or without nft).
  std::optional<bool> netfilterTable;
  // The program listening on the proxy's port ("" where its process cannot be read); nothing
  // where none listens.
  std::optional<std::string> proxyListener;
  std::uint16_t proxyPort = 0;

  // The machine's service, its netfilter filter and table, and the listener on its proxy port.
  static FlowSourceFacts of(const DoctorSystem& system);

  FlowSourceKind kind() const;
};

// The name of the filter's program, as a listener's process names itself.
inline constexpr const char* filterProgramName = "VantryFilter";
inline constexpr const char* netfilterTableName = "inet vantrykey";

// What the filter covers with that source, for the user.
std::string_view flowSourceMeaning(FlowSourceKind kind);
// The source's name in `vantryctl state` ("systemService", "netfilter", "proxy", "none").
std::string_view flowSourceName(FlowSourceKind kind);

Check flowSourceCheck(const FlowSourceFacts& facts);
// What the active source covers of IPv4 and IPv6, given the routes that leave the machine.
Check ipFamiliesCheck(FlowSourceKind kind, const OutboundRoutes& ipv4, const OutboundRoutes& ipv6);
Check quicCheck(FlowSourceKind kind);

}  // namespace vantry
