/*
 * Steps a cursor through a DNS message and pulls out the names that a query asks about. read16,
 * bytes and name leave the cursor where it was when they fail, while read32 may already have taken
 * its first half. dnsQuestionNames takes the 12-byte header and then the questions in order, since
 * where a question starts is known only once the one before it has been read.
 */
#include "VantryCore/DnsMessage.hpp"

namespace vantry {
namespace {

constexpr std::size_t maximumNameLength = 253;
constexpr std::uint16_t responseFlag = 0x8000;
constexpr std::uint16_t opcodeMask = 0x7800;  // 0: a standard query

}  // namespace

std::optional<std::uint16_t> DnsMessageReader::read16() {
  if (at_ + 2 > message_.size()) {
    return std::nullopt;
  }
  const auto value = static_cast<std::uint16_t>(message_[at_] << 8 | message_[at_ + 1]);
  at_ += 2;
  return value;
}

std::optional<std::uint32_t> DnsMessageReader::read32() {
  const auto high = read16();
  const auto low = read16();
  if (!high || !low) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*high) << 16 | *low;
}

std::optional<std::span<const std::uint8_t>> DnsMessageReader::bytes(std::size_t count) {
  if (at_ + count > message_.size()) {
    return std::nullopt;
  }
  const auto span = message_.subspan(at_, count);
  at_ += count;
  return span;
}

std::optional<std::string> DnsMessageReader::name() {
  std::string text;
  std::size_t position = at_;
  std::optional<std::size_t> resume;
  while (true) {
    if (position >= message_.size()) {
      return std::nullopt;
    }
    const std::uint8_t length = message_[position];
    if ((length & 0xc0) == 0xc0) {
      if (position + 1 >= message_.size()) {
        return std::nullopt;
      }
      // The low six bits and the next byte form an offset from the message's start: 0xc0 0x0c
      // points to 12, just past the header.
      const std::size_t target =
          static_cast<std::size_t>(length & 0x3f) << 8 | message_[position + 1];
      // Pointers that lead straight to pointers strictly fall; one that leads back to labels
      // already read appends them to text again, so the length limit below ends that cycle.
      if (target >= position) {
        return std::nullopt;
      }
      // The caller's position continues after the first pointer, however many follow it.
      if (!resume) {
        resume = position + 2;
      }
      position = target;
      continue;
    }
    // The prefixes 0x40 and 0x80 are refused, which leaves label lengths of at most 63.
    if (length & 0xc0) {
      return std::nullopt;
    }
    if (length == 0) {
      at_ = resume.value_or(position + 1);
      return text;
    }
    const std::size_t dot = text.empty() ? 0 : 1;
    if (position + 1 + length > message_.size() || text.size() + dot + length > maximumNameLength) {
      return std::nullopt;
    }
    if (!text.empty()) {
      text += '.';
    }
    for (std::size_t at = position + 1; at <= position + length; ++at) {
      const auto c = static_cast<char>(message_[at]);
      text += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    position += 1 + length;
  }
}

std::vector<std::string> dnsQuestionNames(std::span<const std::uint8_t> message) {
  DnsMessageReader reader(message);
  const auto id = reader.read16();
  const auto flags = reader.read16();
  const auto questions = reader.read16();
  // Skips the three record counts that end the header.
  if (!reader.bytes(6) || !id || !flags || !questions) {
    return {};
  }
  if ((*flags & responseFlag) || (*flags & opcodeMask)) {
    return {};
  }
  std::vector<std::string> names;
  for (std::uint16_t question = 0; question < *questions; ++question) {
    auto name = reader.name();
    if (!name || !reader.read32()) {  // its type and class
      return {};
    }
    names.push_back(std::move(*name));
  }
  return names;
}

}  // namespace vantry
