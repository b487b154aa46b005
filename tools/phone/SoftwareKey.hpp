#pragma once

#include <memory>
#include <optional>
#include <span>

#include "VantryCore/Bytes.hpp"
#include "VantryCore/RelayMessages.hpp"

struct evp_pkey_st;

namespace vantry {

// The phone's P-256 signing key held in software: the simulator's stand-in for the key a phone
// keeps in its secure hardware. Its stored form is the private key in PKCS#8 DER.
class SoftwareKey {
 public:
  // A fresh key; none only when the system's cryptography fails.
  [[nodiscard]] static std::optional<SoftwareKey> generate();
  // Nothing unless the bytes are a PKCS#8 P-256 private key.
  [[nodiscard]] static std::optional<SoftwareKey> fromStored(std::span<const std::uint8_t> bytes);

  Bytes stored() const;
  // The uncompressed X9.63 point the Mac registers at pairing.
  PublicKeyBytes publicKey() const;
  // ECDSA over the SHA-256 digest of the message, in the raw r || s form.
  std::optional<SignatureBytes> sign(std::span<const std::uint8_t> message) const;

 private:
  explicit SoftwareKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
  std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace vantry
