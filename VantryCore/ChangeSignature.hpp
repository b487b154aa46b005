#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "VantryCore/Bytes.hpp"
#include "VantryCore/ChangeAction.hpp"
#include "VantryCore/Identifiers.hpp"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY, kept out of this header

// The check the Mac runs on every change request from the phone: an ECDSA P-256 / SHA-256
// signature over the action, the Mac and the current challenge, under the key registered at
// pairing. Signing happens on the phone.
namespace vantry::ChangeSignature {

// 0x04, then X and Y, 32 bytes each, big-endian (X9.63 uncompressed).
inline constexpr std::size_t publicKeySize = 65;
// r then s, 32 bytes each, big-endian (not DER).
inline constexpr std::size_t signatureSize = 64;

// The ASCII text that starts the signed bytes of each action; the phone uses the same texts.
// 13 bytes for lock, 15 for unlock and unpair.
std::string_view contextLabel(Action action);

// The context label, the Mac's 16 UUID bytes and the challenge's 32 bytes, with no separators:
// 61 bytes for lock, 63 for unlock and unpair.
Bytes signedBytes(Action action, const MacID& mac, const Challenge& challenge);

// A phone key parsed once from its stored bytes: checking a change request with it spares the
// parsing and the curve check that the byte-based verify repeats on every call.
class PublicKey {
 public:
  // Only 65 bytes of the uncompressed form whose point lies on P-256.
  [[nodiscard]] static std::optional<PublicKey> make(std::span<const std::uint8_t> bytes);

  // True only if the signature is valid for exactly this action, Mac and challenge.
  bool verify(std::span<const std::uint8_t> signature, Action action, const MacID& mac,
              const Challenge& challenge) const;

  // ECDSA P-256 over the SHA-256 digest of any message, with the raw 64-byte signature; r and s
  // must lie in [1, n-1]. Change requests go through verify, which builds the message.
  bool verifiesMessage(std::span<const std::uint8_t> signature,
                       std::span<const std::uint8_t> message) const;

 private:
  explicit PublicKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}

  std::shared_ptr<evp_pkey_st> key_;  // immutable once made; shared by copies
};

// Parses the key and checks the signature in one step; every malformed key, malformed signature
// and wrong signature gives false.
bool verify(std::span<const std::uint8_t> signature, Action action,
            std::span<const std::uint8_t> publicKey, const MacID& mac, const Challenge& challenge);

// Whether the bytes are a usable phone key: 65 bytes of the uncompressed form, a point on P-256.
bool isPublicKey(std::span<const std::uint8_t> bytes);

}  // namespace vantry::ChangeSignature
