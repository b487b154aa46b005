/*
 * Keeps outbound bytes in one buffer between the client and the verdicts. `receive` adds bytes, a
 * due look shows the front of the buffer, and `apply` turns the verdict on it into bytes to
 * forward and the terms of the next look. Bytes leave only through `pass`, which keeps `offset_`
 * in step with the buffer's front. Pass credit is left over only when the buffer is empty. No
 * bytes may be added between `look` and `apply`, because `apply` measures again what the provider
 * has seen.
 */
#include "Platform/ProxyFlowSource/OutboundInspection.hpp"

#include <algorithm>
#include <variant>

namespace vantry {

OutboundInspection::OutboundInspection(std::int64_t peekBytes) { setPeek(peekBytes); }

void OutboundInspection::setPeek(std::int64_t peekBytes) {
  // A peek of 0 would let an empty look come due, so the least is 1.
  peek_ = static_cast<std::size_t>(
      std::clamp<std::int64_t>(peekBytes, 1, static_cast<std::int64_t>(maximumLookBytes)));
}

Bytes OutboundInspection::pass(std::size_t count) {
  Bytes passed(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(count));
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(count));
  offset_ += count;
  return passed;
}

Bytes OutboundInspection::receive(std::span<const std::uint8_t> bytes) {
  held_.insert(held_.end(), bytes.begin(), bytes.end());
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(passCredit_, held_.size()));
  passCredit_ -= count;
  return pass(count);
}

bool OutboundInspection::isLookDue() const {
  if (held_.empty() || passCredit_ > 0) {
    return false;
  }
  if (!sameOffset_) {
    return true;
  }
  // Once the client has closed, a look is worth showing only if it holds bytes not yet seen.
  return held_.size() >= peek_ || timedOut_ || (closed_ && look().size() > lastLookSize_);
}

std::span<const std::uint8_t> OutboundInspection::look() const {
  return std::span<const std::uint8_t>(held_).first(std::min(held_.size(), peek_));
}

bool OutboundInspection::awaitsLargerLook() const {
  return sameOffset_ && !closed_ && !timedOut_ && held_.size() < peek_;
}

OutboundInspection::Outcome OutboundInspection::apply(const DataVerdict& verdict) {
  if (std::holds_alternative<DataVerdict::Drop>(verdict.value)) {
    return {Outcome::Next::close, {}};
  }
  if (std::holds_alternative<DataVerdict::Allow>(verdict.value)) {
    return {Outcome::Next::splice, pass(held_.size())};
  }
  const auto& passAndPeek = std::get<DataVerdict::PassAndPeek>(verdict.value);
  const auto passBytes =
      static_cast<std::uint64_t>(std::max<std::int64_t>(passAndPeek.passBytes, 0));
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(passBytes, held_.size()));
  // Taken before `pass` shortens the buffer and `setPeek` changes the look's size.
  const std::size_t seen = look().size();
  Outcome outcome{Outcome::Next::inspect, pass(count)};
  // With 100 bytes held and 150 to pass, 100 go now and 50 stay as credit; if 80 then arrive,
  // `receive` forwards 50 and holds 30.
  passCredit_ = passBytes - count;
  // Asking to see nothing more is letting the rest through.
  if (passAndPeek.peekBytes <= 0) {
    outcome.next = Outcome::Next::splice;
    return outcome;
  }
  setPeek(passAndPeek.peekBytes);
  sameOffset_ = passBytes == 0;
  timedOut_ = false;
  lastLookSize_ = sameOffset_ ? seen : 0;
  return outcome;
}

// The client sends no more, so a wish to see further bytes counts as letting the held ones
// through.
OutboundInspection::Outcome OutboundInspection::complete(const DataVerdict& verdict) {
  if (std::holds_alternative<DataVerdict::Drop>(verdict.value)) {
    return {Outcome::Next::close, {}};
  }
  return {Outcome::Next::splice, pass(held_.size())};
}

}  // namespace vantry
