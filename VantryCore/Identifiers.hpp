#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "VantryCore/Bytes32.hpp"
#include "VantryCore/Decoding.hpp"

namespace vantry {

// The one-time value a signed change request must carry; the Mac announces a new one for every
// lock and unlock, so a signature works only once.
class Challenge : public Bytes32<Challenge> {
 public:
  // Always 43 characters.
  std::string base64URL() const;
  static std::optional<Challenge> fromBase64URL(std::string_view text);

  // A JSON string holding base64URL.
  nlohmann::json toJSON() const;
  static Decoded<Challenge> fromJSON(const nlohmann::json& value);

 private:
  friend class Bytes32<Challenge>;
  using Bytes32::Bytes32;
};

// The one-time secret of a pairing code, whose knowledge the phone proves when it pairs.
class PairingSecret : public Bytes32<PairingSecret> {
 private:
  friend class Bytes32<PairingSecret>;
  using Bytes32::Bytes32;
};

// The secret written onto the NFC tag and kept in the phone's stored pairing.
class TagSecret : public Bytes32<TagSecret> {
 public:
  // The same 32 draws as random(), from the caller's generator: a seeded one gives a
  // reproducible secret.
  template <std::uniform_random_bit_generator Generator>
  static TagSecret random(Generator& generator) {
    return drawn(generator);
  }
  using Bytes32::random;

 private:
  friend class Bytes32<TagSecret>;
  using Bytes32::Bytes32;
};

// Names one Mac to the relay and to the phone.
class MacID {
 public:
  using UUID = std::array<std::uint8_t, 16>;  // standard byte order, as the text form reads

  explicit MacID(const UUID& uuid) : uuid_(uuid) {}

  // Only the exact 36-character lower-case form that lowercased() writes.
  static std::optional<MacID> fromLowercased(std::string_view text);

  const UUID& uuid() const { return uuid_; }
  std::string lowercased() const;

  bool operator==(const MacID&) const = default;

 private:
  UUID uuid_;
};

}  // namespace vantry

template <>
struct std::hash<vantry::Challenge> {
  std::size_t operator()(const vantry::Challenge& challenge) const noexcept;
};
template <>
struct std::hash<vantry::PairingSecret> {
  std::size_t operator()(const vantry::PairingSecret& secret) const noexcept;
};
template <>
struct std::hash<vantry::MacID> {
  std::size_t operator()(const vantry::MacID& mac) const noexcept;
};
