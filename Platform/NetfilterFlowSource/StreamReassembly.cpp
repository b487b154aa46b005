/*
 * Turns TCP segments into a gapless run of bytes, addressed by 64-bit offsets so that wrapping
 * sequence numbers do not matter. add trims a segment to the window of `capacity_` bytes from
 * `start_`, then extends the prefix or parks the segment in `pending_`. Growing the prefix lets
 * absorbPending join parked segments that it now reaches. discardBefore moves the window on, which
 * is what makes room for later bytes.
 */
#include "Platform/NetfilterFlowSource/StreamReassembly.hpp"

#include <algorithm>

namespace vantry {

StreamReassembly::StreamReassembly(std::uint32_t synSequence, std::size_t capacity)
    : firstSequence_(synSequence + 1), capacity_(capacity) {}

std::int64_t StreamReassembly::offsetOf(std::uint32_t sequence) const {
  // Sequence numbers wrap every 4 GiB: take the offset nearest the held start.
  const auto distance =
      static_cast<std::int32_t>(sequence - firstSequence_ - static_cast<std::uint32_t>(start_));
  return static_cast<std::int64_t>(start_) + distance;
}

void StreamReassembly::add(std::uint32_t sequence, std::span<const std::uint8_t> payload) {
  const std::int64_t signedOffset = offsetOf(sequence);
  const auto held = static_cast<std::int64_t>(start_);
  // With start_ 100, capacity_ 50 and 30 bytes at offset 90, the end is min(120, 150) = 120; the
  // first 10 bytes are cut below, leaving offsets 100 to 119.
  const std::int64_t signedEnd = std::min(signedOffset + static_cast<std::int64_t>(payload.size()),
                                          held + static_cast<std::int64_t>(capacity_));
  // Bytes before the held start were passed on already.
  if (signedEnd <= held || signedEnd <= signedOffset) {
    return;
  }
  if (signedOffset < held) {
    payload = payload.subspan(static_cast<std::size_t>(held - signedOffset));
  }
  const auto offset = static_cast<std::uint64_t>(std::max(signedOffset, held));
  const auto end = static_cast<std::uint64_t>(signedEnd);
  payload = payload.first(static_cast<std::size_t>(end - offset));
  const std::uint64_t prefixEnd = start_ + prefix_.size();
  if (offset <= prefixEnd) {
    if (end > prefixEnd) {
      // Bytes the prefix already holds are skipped: if it ends at 105 and the segment covers 100
      // to 119, the last 15 are appended.
      const auto fresh = payload.subspan(static_cast<std::size_t>(prefixEnd - offset));
      prefix_.insert(prefix_.end(), fresh.begin(), fresh.end());
      absorbPending();
    }
    return;
  }
  if (pendingBytes_ + payload.size() > capacity_) {
    return;
  }
  auto [slot, inserted] = pending_.try_emplace(offset, payload.begin(), payload.end());
  if (inserted) {
    pendingBytes_ += payload.size();
  } else if (slot->second.size() < payload.size()) {
    // A longer segment at the same offset adds only its tail; the bytes already parked there stay.
    const auto known = static_cast<std::ptrdiff_t>(slot->second.size());
    pendingBytes_ += payload.size() - slot->second.size();
    slot->second.insert(slot->second.end(), payload.begin() + known, payload.end());
  }
}

void StreamReassembly::absorbPending() {
  while (!pending_.empty()) {
    auto first = pending_.begin();
    const std::uint64_t prefixEnd = start_ + prefix_.size();
    // The map is ordered by offset, so if its first segment lies past the prefix, a gap remains
    // before the others too.
    if (first->first > prefixEnd) {
      return;
    }
    const std::uint64_t end = first->first + first->second.size();
    if (end > prefixEnd) {
      const auto skip = static_cast<std::ptrdiff_t>(prefixEnd - first->first);
      prefix_.insert(prefix_.end(), first->second.begin() + skip, first->second.end());
    }
    // Runs even when the prefix covered the whole segment, keeping pendingBytes_ equal to the sum
    // of the parked sizes.
    pendingBytes_ -= first->second.size();
    pending_.erase(first);
  }
}

void StreamReassembly::discardBefore(std::uint64_t offset) {
  if (offset <= start_) {
    return;
  }
  const std::uint64_t drop = std::min<std::uint64_t>(offset - start_, prefix_.size());
  prefix_.erase(prefix_.begin(), prefix_.begin() + static_cast<std::ptrdiff_t>(drop));
  start_ = offset;
  if (!prefix_.empty()) {
    return;
  }
  // The new start lies past the prefix: pending segments may now begin before it.
  std::map<std::uint64_t, Bytes> pending;
  // The map is emptied and its count reset first, because add fills both again while the old
  // segments are replayed against the new start.
  pending.swap(pending_);
  pendingBytes_ = 0;
  for (auto& [at, bytes] : pending) {
    // The cast wraps as TCP does, and offsetOf recovers the same offset from the new start_.
    const auto sequence = static_cast<std::uint32_t>(firstSequence_ + at);
    add(sequence, bytes);
  }
}

}  // namespace vantry
