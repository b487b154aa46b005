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

struct Hashed {
  std::uint64_t hash;
  bool oneLabel;
};

// The hash of a whole name, equal to the last of its suffixes' hashes.
inline Hashed ofName(std::string_view name) {
  std::uint64_t hash = start;
  bool oneLabel = true;
  while (true) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) {
      return {extend(hash, name), oneLabel};
    }
    hash = extend(hash, name.substr(dot + 1));
    name = name.substr(0, dot);
    oneLabel = false;
  }
}

inline std::uint64_t of(std::string_view name) { return ofName(name).hash; }

}  // namespace suffix_hash
}  // namespace vantry
