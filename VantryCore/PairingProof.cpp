#include "VantryCore/PairingProof.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "VantryCore/ChangeSignature.hpp"

namespace vantry {
namespace PairingProof {

Code make(const PairingSecret& secret, const MacID& mac, std::span<const std::uint8_t> publicKey) {
  Bytes message;
  message.reserve(contextLabel.size() + mac.uuid().size() + publicKey.size());
  message.insert(message.end(), contextLabel.begin(), contextLabel.end());
  message.insert(message.end(), mac.uuid().begin(), mac.uuid().end());
  message.insert(message.end(), publicKey.begin(), publicKey.end());
  return hmacSHA256(secret.bytes(), message);
}

bool verify(std::span<const std::uint8_t> proof, const PairingSecret& secret, const MacID& mac,
            std::span<const std::uint8_t> publicKey) {
  if (proof.size() != Code().size()) {
    return false;
  }
  const auto expected = make(secret, mac, publicKey);
  // Constant time, so the answer's timing does not tell how many leading bytes were right.
  return CRYPTO_memcmp(expected.data(), proof.data(), expected.size()) == 0;
}

Code hmacSHA256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  // OpenSSL refuses a null key pointer even with length 0.
  static constexpr std::uint8_t none = 0;
  Code code;
  std::size_t length = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.empty() ? &none : key.data(),
                key.size(), message.data(), message.size(), code.data(), code.size(),
                &length) == nullptr ||
      length != code.size()) {
    // Only a broken OpenSSL installation gets here; no proof may be made or accepted without it.
    std::fputs("vantry: HMAC-SHA256 is unavailable\n", stderr);
    std::abort();
  }
  return code;
}

}  // namespace PairingProof

PairingSession::Verdict PairingSession::judge(std::span<const std::uint8_t> publicKey,
                                              std::span<const std::uint8_t> proof) {
  const auto* waiting = std::get_if<Waiting>(&state_);
  if (waiting == nullptr) {
    return Verdict::codeUsed;
  }
  if (!PairingProof::verify(proof, waiting->code.secret(), waiting->code.mac(), publicKey)) {
    return Verdict::badProof;
  }
  if (!ChangeSignature::isPublicKey(publicKey)) {
    return Verdict::badKey;
  }
  state_ = Paired{};
  return Verdict::paired;
}

}  // namespace vantry
