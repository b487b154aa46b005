#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace vantry {

// Hashes of names built label by label from the right: the hash of "www.example.com" continues
// the hash of "example.com", so the hashes of a host and all its parents cost one pass over it.
namespace suffix_hash {

inline constexpr std::uint64_t start = 0x243f6a8885a308d3;

__extension__ using Product = unsigned __int128;

// The two halves of the full product folded together: every input bit reaches the middle bits.
inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  const Product product = static_cast<Product>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

inline std::uint64_t load64(const char* bytes) {
  std::uint64_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

inline std::uint64_t load32(const char* bytes) {
  std::uint32_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// The hash of label + "." + the name that parent is the hash of. Reads only the label's bytes:
// short labels in two overlapping loads, which together with the length give every byte once.
inline std::uint64_t extend(std::uint64_t parent, std::string_view label) {
  const char* bytes = label.data();
  const std::size_t size = label.size();
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  if (size > 16) {
    std::size_t at = 0;
    for (; size - at > 16; at += 16) {
      parent = mix(load64(bytes + at) ^ 0xa0761d6478bd642f, load64(bytes + at + 8) ^ parent);
    }
    first = load64(bytes + size - 16);
    last = load64(bytes + size - 8);
  } else if (size >= 8) {
    first = load64(bytes);
    last = load64(bytes + size - 8);
  } else if (size >= 4) {
    first = load32(bytes);
    last = load32(bytes + size - 4);
  } else if (size > 0) {
    first = std::uint64_t(static_cast<unsigned char>(bytes[0])) << 16 |
            std::uint64_t(static_cast<unsigned char>(bytes[size / 2])) << 8 |
            static_cast<unsigned char>(bytes[size - 1]);
  }
  return mix(first ^ 0xe7037ed1a0b428db ^ size, last ^ parent ^ 0x8ebc6af09c88c6e3);
}

// Bit i set where byte i of the word is a dot. Exact for the bytes of a normal name: a borrow
// marks a byte above a dot only when it is '/'.
inline std::uint64_t dotBits(std::uint64_t word) {
  constexpr std::uint64_t everyByte = 0x0101'0101'0101'0101;
  const std::uint64_t difference = word ^ ('.' * everyByte);
  const std::uint64_t zeros = (difference - everyByte) & ~difference & (everyByte << 7);
  return ((zeros >> 7) * 0x0102'0408'1020'4080) >> 56;
}

// The dots of a normal name from the right. A name of up to 64 bytes (nearly all) becomes a mask
// of its dots in a few word-sized steps, which spares a byte loop the misprediction at each
// label's end; a longer one is searched byte by byte.
class DotsFromRight {
 public:
  static constexpr std::size_t none = std::string_view::npos;

  explicit DotsFromRight(std::string_view name) : name_(name), end_(name.size()) {
    if (name.size() > 64) {
      return;
    }
    short_ = true;
    const char* bytes = name.data();
    const std::size_t size = name.size();
    std::size_t at = 0;
    for (; at + 8 <= size; at += 8) {
      mask_ |= dotBits(load64(bytes + at)) << at;
    }
    const std::size_t rest = size - at;
    if (rest == 0) {
      return;
    }
    std::uint64_t word;
    if (size >= 8) {
      word = load64(bytes + size - 8) >> (8 * (8 - rest));
    } else if (rest >= 4) {
      word = load32(bytes) | load32(bytes + rest - 4) << (8 * (rest - 4));
    } else {
      word = std::uint64_t(static_cast<unsigned char>(bytes[0])) |
             std::uint64_t(static_cast<unsigned char>(bytes[rest / 2])) << (8 * (rest / 2)) |
             std::uint64_t(static_cast<unsigned char>(bytes[rest - 1])) << (8 * (rest - 1));
    }
    mask_ |= dotBits(word) << at;
  }

  // The position of the next dot to the left, or none.
  std::size_t next() {
    if (short_) {
      if (mask_ == 0) {
        return none;
      }
      const auto at = static_cast<std::size_t>(63 - __builtin_clzll(mask_));
      mask_ ^= std::uint64_t{1} << at;
      return at;
    }
    end_ = end_ == 0 || end_ == none ? none : name_.rfind('.', end_ - 1);
    return end_;
  }

 private:
  std::string_view name_;
  std::size_t end_;  // for long names: the last dot given, or the name's size
  std::uint64_t mask_ = 0;
  bool short_ = false;
};

struct Hashed {
  std::uint64_t hash;
  bool oneLabel;
};

// The hash of a whole name, equal to the last of its suffixes' hashes.
inline Hashed ofName(std::string_view name) {
  DotsFromRight dots(name);
  std::uint64_t hash = start;
  std::size_t end = name.size();
  bool oneLabel = true;
  while (true) {
    const auto dot = dots.next();
    if (dot == DotsFromRight::none) {
      return {extend(hash, name.substr(0, end)), oneLabel};
    }
    hash = extend(hash, name.substr(dot + 1, end - dot - 1));
    end = dot;
    oneLabel = false;
  }
}

inline std::uint64_t of(std::string_view name) { return ofName(name).hash; }

}  // namespace suffix_hash
}  // namespace vantry
