#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <span>

#include "VantryCore/SecureRandom.hpp"

namespace vantry {

// The shape shared by the system's 32-byte values: made only from exactly 32 bytes, compared by
// content. Derived is the value type itself, so a Challenge never compares with a secret.
template <class Derived>
class Bytes32 {
 public:
  static constexpr std::size_t size = 32;
  using Storage = std::array<std::uint8_t, size>;

  static std::optional<Derived> make(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != size) {
      return std::nullopt;
    }
    Storage storage;
    std::copy(bytes.begin(), bytes.end(), storage.begin());
    return Derived(storage);
  }

  // 32 draws of 64 bits from the system's secure source, each byte the low 8 bits of its draw.
  static Derived random() {
    SecureRandom source;
    return drawn(source);
  }

  const Storage& bytes() const { return bytes_; }

  bool operator==(const Bytes32&) const = default;

 protected:
  explicit Bytes32(const Storage& bytes) : bytes_(bytes) {}

  template <std::uniform_random_bit_generator Generator>
  static Derived drawn(Generator& generator) {
    Storage storage;
    for (auto& byte : storage) {
      byte = static_cast<std::uint8_t>(static_cast<std::uint64_t>(generator()) & 0xFF);
    }
    return Derived(storage);
  }

 private:
  Storage bytes_;
};

}  // namespace vantry
