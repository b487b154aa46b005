#pragma once

#include <cstdint>
#include <span>

namespace vantry {

// A packet the kernel holds in the queue until the filter answers for it.
struct QueuedPacket {
  std::uint32_t id = 0;
  std::uint32_t mark = 0;
  std::span<const std::uint8_t> bytes;  // the whole IP packet
};

// The answer for one queued packet.
struct PacketVerdict {
  std::uint32_t id = 0;
  bool accept = true;
  std::uint32_t mark = 0;  // with accept: the packet's mark from here on

  bool operator==(const PacketVerdict&) const = default;
};

}  // namespace vantry
