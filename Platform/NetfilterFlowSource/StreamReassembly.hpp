#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>

#include "VantryCore/Bytes.hpp"

namespace vantry {

// One direction of a TCP stream rebuilt from its segments, as they come: retransmitted,
// overlapping and out-of-order segments give the bytes the sender wrote, in order. Offsets count
// from the first byte after the SYN. Bytes more than `capacity` past the start of the held
// prefix are not kept, nor more than `capacity` bytes after a gap, so a peer cannot make it grow
// without bound; where two segments disagree on a byte, the first one given wins.
class StreamReassembly {
 public:
  StreamReassembly(std::uint32_t synSequence, std::size_t capacity);

  // The stream offset of a sequence number, near the bytes held now; negative before the
  // stream's first byte.
  std::int64_t offsetOf(std::uint32_t sequence) const;
  // Whether every byte of the segment from the held start on is kept and agrees with the bytes
  // kept before: a receiver that took another copy of a byte may hold a stream other than this.
  [[nodiscard]] bool add(std::uint32_t sequence, std::span<const std::uint8_t> payload);

  // The bytes from `start()` on that arrived without a gap.
  std::span<const std::uint8_t> contiguous() const { return prefix_; }
  std::uint64_t start() const { return start_; }
  // The bytes kept, in the prefix and after gaps.
  std::size_t heldBytes() const { return prefix_.size() + pendingBytes_; }
  // Forgets the bytes before `offset` (passed on), which may lie beyond the prefix.
  void discardBefore(std::uint64_t offset);

 private:
  // Keeps the bytes at `offset`, past the prefix, that no held piece covers yet.
  bool addPending(std::uint64_t offset, std::span<const std::uint8_t> payload);
  bool absorbPending();

  std::uint32_t firstSequence_;  // the sequence number of stream offset 0
  std::size_t capacity_;
  std::uint64_t start_ = 0;  // the offset of prefix_'s first byte
  Bytes prefix_;
  std::map<std::uint64_t, Bytes> pending_;  // pieces after a gap, by offset, none overlapping
  std::size_t pendingBytes_ = 0;
};

}  // namespace vantry
