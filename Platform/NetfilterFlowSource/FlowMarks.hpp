#pragma once

#include <cstddef>
#include <cstdint>

namespace vantry {

// The filter owns one nibble of the packet and connection marks; other programs' bits are kept.
// A packet mark carries a decision from the queue to the rule that copies it to the connection,
// after which the kernel decides the connection's later packets itself.
namespace flowMarks {

inline constexpr std::uint32_t mask = 0x000f0000;
inline constexpr std::uint32_t allow = 0x00010000;
inline constexpr std::uint32_t drop = 0x00020000;
// Set with SO_MARK on a socket whose traffic the filter must not judge (its own).
inline constexpr std::uint32_t own = 0x00030000;
// Put on a new packet by the classifying rules: the queue rules hand it to the filter.
inline constexpr std::uint32_t queue = 0x00040000;
// Put on an incoming DNS answer: the answers queue shows it to the filter, which learns names.
inline constexpr std::uint32_t answer = 0x00050000;
// Put on a refused datagram: the rules answer it with "port unreachable", so that its program's
// lookup or exchange fails at once instead of waiting out its time-out.
inline constexpr std::uint32_t reject = 0x00060000;
// With several queues, the mark of the packets for the queue at `index` in place of `queue` (the
// first): 0x7 to 0xd for the next seven.
inline constexpr std::size_t maxQueues = 8;
constexpr std::uint32_t queued(std::size_t index) {
  return index == 0 ? queue : static_cast<std::uint32_t>(6 + index) << 16;
}

// `mark` with the filter's nibble replaced by `value` (0 clears it).
constexpr std::uint32_t with(std::uint32_t mark, std::uint32_t value) {
  return (mark & ~mask) | value;
}

}  // namespace flowMarks
}  // namespace vantry
