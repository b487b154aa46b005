#pragma once

#include <memory>
#include <optional>
#include <span>

#include "VantryCore/Bytes.hpp"

struct evp_pkey_st;

namespace vantry::testing {

// Signs the way the phone does: ECDSA P-256 over SHA-256, the signature in raw r||s form, the
// key in uncompressed X9.63 form. Uses OpenSSL in process, with a fresh random key.
class PhoneSigner {
 public:
  PhoneSigner();

  const Bytes& publicKey() const { return publicKey_; }
  Bytes sign(std::span<const std::uint8_t> message) const;

 private:
  std::shared_ptr<evp_pkey_st> key_;
  Bytes publicKey_;
};

// The DER ECDSA-Sig-Value as raw r||s of 32 bytes each; nothing when it does not parse.
std::optional<Bytes> rawSignature(std::span<const std::uint8_t> der);

}  // namespace vantry::testing
