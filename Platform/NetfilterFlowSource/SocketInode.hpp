#pragma once

#include <cstdint>
#include <optional>

#include "Platform/NetfilterFlowSource/PacketHeaders.hpp"

namespace vantry {

// The inode of this network namespace's local TCP or UDP socket that sends `outbound` (its
// source being the local end), asked of the kernel's socket diagnostics by the exact addresses
// and ports; nothing when no socket matches (it closed, or it is a UDP socket that never
// connected).
std::optional<std::uint64_t> socketInode(const FlowTuple& outbound);

}  // namespace vantry
