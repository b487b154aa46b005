#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace vantry {

// Reads big-endian numbers and length-prefixed fields off the front of a byte slice: the one
// reader that the wire formats of flows (TLS handshakes, QUIC packets) build on. A read that
// does not fit marks the cursor failed and gives zero or an empty slice, as does every read
// after it, so a parser checks failed() once after a group of reads.
class ByteCursor {
 public:
  using ByteSpan = std::span<const std::uint8_t>;

  explicit ByteCursor(ByteSpan bytes) : bytes_(bytes) {}

  bool atEnd() const { return bytes_.empty(); }
  bool failed() const { return failed_; }
  // What has not been read yet.
  ByteSpan rest() const { return bytes_; }

  // An unsigned big-endian number of 1 to 4 bytes.
  template <std::size_t width>
  std::size_t readNumber() {
    static_assert(width >= 1 && width <= 4);
    const auto bytes = take(width);
    if (bytes.empty()) {
      return 0;
    }
    if constexpr (width == 1) {
      return bytes[0];
    } else if constexpr (width == 2) {
      return std::size_t{bytes[0]} << 8 | bytes[1];
    } else {
      std::size_t number = 0;
      for (const auto byte : bytes) {
        number = number << 8 | byte;
      }
      return number;
    }
  }

  // A QUIC variable-length integer: the top two bits of its first byte give its length of 1, 2,
  // 4 or 8 bytes, the other bits the number (RFC 9000, section 16).
  std::uint64_t readVarint() {
    if (bytes_.empty()) {
      take(1);
      return 0;
    }
    const auto bytes = take(std::size_t{1} << (bytes_[0] >> 6));
    if (bytes.empty()) {
      return 0;
    }
    std::uint64_t number = bytes[0] & 0x3F;
    for (std::size_t at = 1; at < bytes.size(); ++at) {
      number = number << 8 | bytes[at];
    }
    return number;
  }

  // The next count bytes.
  ByteSpan take(std::size_t count) {
    if (bytes_.size() < count) {
      // Nothing remains for later reads, so they fail too (or take nothing).
      failed_ = true;
      bytes_ = {};
      return {};
    }
    const auto taken = bytes_.first(count);
    bytes_ = bytes_.subspan(count);
    return taken;
  }

  // A field preceded by its length in lengthWidth bytes.
  template <std::size_t lengthWidth>
  ByteSpan takeField() {
    return take(readNumber<lengthWidth>());
  }

  // A type of typeWidth bytes, then a field with a 2-byte length: one extension or one server
  // name entry. The same as readNumber then takeField, with one bounds check for both numbers,
  // as it runs for every extension of every ClientHello.
  template <std::size_t typeWidth>
  std::pair<std::size_t, ByteSpan> takeEntry() {
    static_assert(typeWidth == 1 || typeWidth == 2);
    constexpr std::size_t numbersWidth = typeWidth + 2;
    if (bytes_.size() < numbersWidth) {
      return {0, take(numbersWidth)};
    }
    const std::uint8_t* numbers = bytes_.data();
    const std::size_t type =
        typeWidth == 1 ? numbers[0] : std::size_t{numbers[0]} << 8 | numbers[typeWidth - 1];
    const std::size_t length = std::size_t{numbers[typeWidth]} << 8 | numbers[typeWidth + 1];
    bytes_ = bytes_.subspan(numbersWidth);
    return {type, take(length)};
  }

 private:
  ByteSpan bytes_;
  bool failed_ = false;
};

}  // namespace vantry
