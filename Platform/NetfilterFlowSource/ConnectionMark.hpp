#pragma once

#include <cstdint>

#include "Platform/NetfilterFlowSource/PacketHeaders.hpp"

namespace vantry {

// Puts `value` in the filter's nibble of the connection mark of the tracked connection that
// `outbound` began (other bits kept), so that the rules act on its next packet at once; false
// where the kernel tracks no such connection.
bool markConnection(const FlowTuple& outbound, std::uint32_t value);

}  // namespace vantry
