#pragma once

#include <cstdint>
#include <optional>

#include "Platform/NetfilterFlowSource/PacketHeaders.hpp"

namespace vantry {

// This network namespace's local TCP or UDP socket that sends `outbound` (its source being the
// local end), as the kernel's socket diagnostics know it by the exact addresses and ports.
struct LocalSocket {
  std::uint64_t inode = 0;
  std::optional<std::uint64_t> cgroup;  // the id of its process's unified cgroup
};

// Nothing when no socket matches (it closed, or it is a UDP socket that never connected).
std::optional<LocalSocket> localSocket(const FlowTuple& outbound);

// Closes the socket for its process with an abort, as if the peer had reset it; false where no
// socket matches or the kernel cannot destroy sockets.
bool destroyLocalSocket(const FlowTuple& outbound);

}  // namespace vantry
