#pragma once

#include <optional>
#include <span>
#include <string>

#include "VantryCore/Bytes.hpp"
#include "VantryCore/Identifiers.hpp"

namespace vantry {

// The phone's record of the Mac it is paired with, and its one storage form: a small versioned
// JSON document. The phone stores and reads it; the format is fixed here, in one place.
class Pairing {
 public:
  // The key with which the phone signs change requests. We never interpret its bytes: we store
  // them and give them back.
  class SigningKey {
   public:
    enum class Kind { secureEnclave, software };

    // The bytes the phone's key store gives to find a key held by its secure hardware.
    static SigningKey secureEnclave(Bytes reference) {
      return SigningKey(Kind::secureEnclave, std::move(reference));
    }
    // The key's own bytes, held by the phone.
    static SigningKey software(Bytes key) { return SigningKey(Kind::software, std::move(key)); }

    Kind kind() const { return kind_; }
    const Bytes& bytes() const { return bytes_; }

    bool operator==(const SigningKey&) const = default;

   private:
    SigningKey(Kind kind, Bytes bytes) : kind_(kind), bytes_(std::move(bytes)) {}

    Kind kind_;
    Bytes bytes_;
  };

  // A name that is not valid UTF-8 is kept with each ill-formed sequence replaced by U+FFFD, so
  // that every pairing can be written and reads back equal.
  Pairing(TagSecret secret, MacID mac, std::string macName, SigningKey signingKey);

  // The storage document as compact UTF-8 JSON: keys in byte order, "/" written as "\/",
  // version 2. Never fails.
  Bytes encoded() const;

  // Nothing unless the bytes are a readable document of version 2; it does not say why.
  [[nodiscard]] static std::optional<Pairing> fromEncoded(std::span<const std::uint8_t> bytes);

  const TagSecret& secret() const { return secret_; }
  const MacID& mac() const { return mac_; }
  const std::string& macName() const { return macName_; }
  const SigningKey& signingKey() const { return signingKey_; }

  bool operator==(const Pairing&) const = default;

 private:
  TagSecret secret_;
  MacID mac_;
  std::string macName_;
  SigningKey signingKey_;
};

}  // namespace vantry
