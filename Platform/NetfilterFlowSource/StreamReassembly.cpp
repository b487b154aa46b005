/*
 * Rebuilds a TCP stream from segments that come in any order, overlap or repeat. Bytes without a
 * gap from the held start gather in one prefix, and those past a gap wait as pending pieces keyed
 * by stream offset. Lengthening the prefix pulls in the pieces it now reaches, and discarding
 * moves the start forward. The first copy of a byte stands: a later one is only compared with it.
 */
#include "Platform/NetfilterFlowSource/StreamReassembly.hpp"

#include <algorithm>
#include <iterator>

namespace vantry {
namespace {

bool agree(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

// The SYN takes a sequence number itself, so stream offset 0 is the byte numbered one after it.
StreamReassembly::StreamReassembly(std::uint32_t synSequence, std::size_t capacity)
    : firstSequence_(synSequence + 1), capacity_(capacity) {}

// With firstSequence_ 0xFFFFFFF0 and start_ 0, sequence 0x10 is at distance 32, so offset 32. A
// number behind the start can give a negative offset, hence the signed result.
std::int64_t StreamReassembly::offsetOf(std::uint32_t sequence) const {
  // Sequence numbers wrap every 4 GiB: take the offset nearest the held start.
  const auto distance =
      static_cast<std::int32_t>(sequence - firstSequence_ - static_cast<std::uint32_t>(start_));
  return static_cast<std::int64_t>(start_) + distance;
}

// False means that a byte was not kept or differs from the copy held; other bytes of the segment
// may still have been stored.
bool StreamReassembly::add(std::uint32_t sequence, std::span<const std::uint8_t> payload) {
  const std::int64_t signedOffset = offsetOf(sequence);
  const auto held = static_cast<std::int64_t>(start_);
  const std::int64_t givenEnd = signedOffset + static_cast<std::int64_t>(payload.size());
  // With start_ 100 and capacity_ 50, 80 bytes at offset 90 end at 170 and are cut to 150; the
  // first 10 go too, so 50 are used and the result is false.
  const std::int64_t signedEnd = std::min(givenEnd, held + static_cast<std::int64_t>(capacity_));
  const bool cut = signedEnd < givenEnd;
  // Bytes before the held start were passed on already.
  if (signedEnd <= held || signedEnd <= signedOffset) {
    return !cut || givenEnd <= held;
  }
  if (signedOffset < held) {
    payload = payload.subspan(static_cast<std::size_t>(held - signedOffset));
  }
  const auto offset = static_cast<std::uint64_t>(std::max(signedOffset, held));
  const auto end = static_cast<std::uint64_t>(signedEnd);
  payload = payload.first(static_cast<std::size_t>(end - offset));
  const std::uint64_t prefixEnd = start_ + prefix_.size();
  if (offset > prefixEnd) {
    return addPending(offset, payload) && !cut;
  }
  const auto known = static_cast<std::size_t>(std::min(end, prefixEnd) - offset);
  bool kept = agree(payload.first(known), std::span<const std::uint8_t>(prefix_).subspan(
                                              static_cast<std::size_t>(offset - start_), known));
  if (end > prefixEnd) {
    const auto fresh = payload.subspan(known);
    prefix_.insert(prefix_.end(), fresh.begin(), fresh.end());
    // absorbPending() stands first so that it runs even after a mismatch.
    kept = absorbPending() && kept;
  }
  return kept && !cut;
}

// Held pieces never overlap. With [10,20) and [30,40) held, a segment [15,35) has 15 to 20
// compared, 20 to 30 stored as a new piece and 30 to 35 compared.
bool StreamReassembly::addPending(std::uint64_t offset, std::span<const std::uint8_t> payload) {
  bool kept = true;
  const std::uint64_t end = offset + payload.size();
  auto piece = pending_.upper_bound(offset);
  // The piece before the upper bound begins at or before the offset and may reach past it.
  if (piece != pending_.begin()) {
    if (const auto before = std::prev(piece); before->first + before->second.size() > offset) {
      piece = before;
    }
  }
  // Walks the held pieces across the segment: its bytes between them are kept, those they cover
  // are compared.
  for (std::uint64_t at = offset; at < end;) {
    const std::uint64_t gapEnd = piece == pending_.end() ? end : std::min(end, piece->first);
    if (at < gapEnd) {
      const auto count = static_cast<std::size_t>(gapEnd - at);
      if (pendingBytes_ + count > capacity_) {
        // Pieces already stored for earlier gaps of this segment stay.
        return false;
      }
      const auto bytes = payload.subspan(static_cast<std::size_t>(at - offset), count);
      pending_.emplace_hint(piece, at, Bytes(bytes.begin(), bytes.end()));
      pendingBytes_ += count;
      at = gapEnd;
      continue;
    }
    const std::uint64_t pieceEnd = piece->first + piece->second.size();
    const auto count = static_cast<std::size_t>(std::min(end, pieceEnd) - at);
    kept = agree(payload.subspan(static_cast<std::size_t>(at - offset), count),
                 std::span<const std::uint8_t>(piece->second)
                     .subspan(static_cast<std::size_t>(at - piece->first), count)) &&
           kept;
    at += count;
    ++piece;
  }
  return kept;
}

// Needs pending pieces to begin no earlier than start_, as the comparison indexes the prefix from
// there. With start_ 0 and a prefix of 20 bytes, a piece [15,30) has 5 bytes compared and 10
// appended.
bool StreamReassembly::absorbPending() {
  bool kept = true;
  while (!pending_.empty()) {
    auto first = pending_.begin();
    const std::uint64_t prefixEnd = start_ + prefix_.size();
    if (first->first > prefixEnd) {
      break;
    }
    const std::uint64_t end = first->first + first->second.size();
    const auto known = static_cast<std::size_t>(std::min(end, prefixEnd) - first->first);
    kept = agree(std::span<const std::uint8_t>(first->second).first(known),
                 std::span<const std::uint8_t>(prefix_).subspan(
                     static_cast<std::size_t>(first->first - start_), known)) &&
           kept;
    prefix_.insert(prefix_.end(), first->second.begin() + static_cast<std::ptrdiff_t>(known),
                   first->second.end());
    pendingBytes_ -= first->second.size();
    pending_.erase(first);
  }
  return kept;
}

void StreamReassembly::discardBefore(std::uint64_t offset) {
  if (offset <= start_) {
    return;
  }
  const std::uint64_t drop = std::min<std::uint64_t>(offset - start_, prefix_.size());
  prefix_.erase(prefix_.begin(), prefix_.begin() + static_cast<std::ptrdiff_t>(drop));
  start_ = offset;
  // A prefix with bytes left still ends where it did, before the first pending piece, so the
  // pieces need no change.
  if (!prefix_.empty()) {
    return;
  }
  // The new start lies past the prefix: pending pieces may now begin before it. They were
  // compared when they came, so adding them again only moves them.
  std::map<std::uint64_t, Bytes> pending;
  // add() refills pending_ and its byte count, so the loop walks a separate map. A piece [20,40)
  // added after the start moved to 30 leaves its last 10 bytes as the new prefix.
  pending.swap(pending_);
  pendingBytes_ = 0;
  for (auto& [at, bytes] : pending) {
    const auto sequence = static_cast<std::uint32_t>(firstSequence_ + at);
    [[maybe_unused]] const bool kept = add(sequence, bytes);
  }
}

}  // namespace vantry
