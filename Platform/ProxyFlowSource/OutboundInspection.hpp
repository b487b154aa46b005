#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "Platform/ContentFilter/FilterVerdicts.hpp"
#include "VantryCore/Bytes.hpp"

namespace vantry {

// A flow's outbound bytes while the provider inspects them: what is held back, when the
// provider is shown a look, and what its data verdicts let through.
//
// Each verdict grants one look. After a verdict that passed bytes (or the new-flow verdict), the
// look at the new offset is due as soon as any byte is held. After a verdict that passed nothing
// and asked to see more from the same offset, the look is due once the asked-for bytes are held,
// the client has closed, or the wait for them has timed out: so a ClientHello split over TCP
// segments is shown whole, and a client that sends no more is not held forever.
class OutboundInspection {
 public:
  // A look is never larger than this; a larger peek is shown this much. Above the largest
  // ClientHello a server accepts, however it is cut into records.
  static constexpr std::size_t maximumLookBytes = 1 << 20;

  struct Outcome {
    enum class Next {
      inspect,  // forward `forward`, then go on as this object says
      splice,   // forward `forward`, then copy the rest without inspection
      close,    // close both sides
    };
    Next next;
    Bytes forward;  // bytes the client sent that may now go upstream, in order
  };

  // After a filter-data verdict asking to see `peekBytes` outbound bytes from offset 0.
  explicit OutboundInspection(std::int64_t peekBytes);

  // Bytes that arrived from the client; gives those that an earlier verdict already let pass.
  [[nodiscard]] Bytes receive(std::span<const std::uint8_t> bytes);
  void clientClosed() { closed_ = true; }
  bool hasClientClosed() const { return closed_; }
  // The wait for a larger look ran out.
  void lookTimedOut() { timedOut_ = true; }

  bool isLookDue() const;
  // The look to hand the provider, and its offset in the outbound stream.
  std::span<const std::uint8_t> look() const;
  std::uint64_t lookOffset() const { return offset_; }
  [[nodiscard]] Outcome apply(const DataVerdict& verdict);

  // Whether more bytes from the client are needed before anything else can happen.
  bool wantsMoreBytes() const { return !closed_ && !isLookDue(); }
  // Whether a larger look is waiting for bytes, and so should time out.
  bool awaitsLargerLook() const;
  // The client closed and no look is due: the provider's last word on the held bytes.
  bool isComplete() const { return closed_ && !isLookDue(); }
  [[nodiscard]] Outcome complete(const DataVerdict& verdict);

 private:
  void setPeek(std::int64_t peekBytes);
  Bytes pass(std::size_t count);

  std::uint64_t offset_ = 0;  // the stream offset of held_'s first byte
  Bytes held_;
  std::uint64_t passCredit_ = 0;  // bytes still to let through unseen, from an earlier verdict
  std::size_t peek_ = 0;
  bool sameOffset_ = false;       // the current look repeats the last one's offset
  bool closed_ = false;           // the client sends no more
  bool timedOut_ = false;         // the wait for the current look ran out
  std::size_t lastLookSize_ = 0;  // with sameOffset_: how many bytes the provider has seen
};

}  // namespace vantry
