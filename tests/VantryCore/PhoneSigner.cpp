/*
 * Plays the phone's part with OpenSSL: the constructor makes a P-256 key pair and stores the
 * public point, and `sign` hashes and signs a message, then passes the DER result through
 * `rawSignature` to get the fixed 64-byte form. OpenSSL failures throw in the signer, while
 * `rawSignature` returns nothing for input it can't convert.
 */
#include "tests/VantryCore/PhoneSigner.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace vantry::testing {

// The deleter is given here because the header only forward-declares the key type. Copies of a
// signer share the one key, which is freed with the last of them.
PhoneSigner::PhoneSigner()
    : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free) {
  if (!key_) {
    throw std::runtime_error("P-256 key generation failed");
  }
  // 65 bytes are the 0x04 marker and two 32-byte coordinates.
  publicKey_.resize(65);
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, publicKey_.data(),
                                      publicKey_.size(), &length) != 1 ||
      length != 65 || publicKey_[0] != 0x04) {
    throw std::runtime_error("the generated key has no uncompressed point");
  }
}

Bytes PhoneSigner::sign(std::span<const std::uint8_t> message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  // This size is an upper bound, as DER length varies with r and s. `length` goes in as the room
  // available and comes out as the bytes written, hence the resize below.
  Bytes der(EVP_PKEY_get_size(key_.get()));
  std::size_t length = der.size();
  if (!context ||
      EVP_DigestSignInit_ex(context.get(), nullptr, "SHA256", nullptr, nullptr, key_.get(),
                            nullptr) != 1 ||
      EVP_DigestSign(context.get(), der.data(), &length, message.data(), message.size()) != 1) {
    throw std::runtime_error("signing failed");
  }
  der.resize(length);
  auto raw = rawSignature(der);
  if (!raw) {
    throw std::runtime_error("the signature is not DER");
  }
  return *raw;
}

std::optional<Bytes> rawSignature(std::span<const std::uint8_t> der) {
  const unsigned char* in = der.data();
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> signature(
      d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(der.size())), ECDSA_SIG_free);
  // Parsing moves `in` past what it read, so stopping short of the end means trailing bytes, which
  // are refused.
  if (!signature || in != der.data() + der.size()) {
    return std::nullopt;
  }
  Bytes raw(64);
  // Each number is padded on the left with zeros: an r of 31 bytes becomes 00 and those 31. A
  // number too large for 32 bytes makes the call fail.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), raw.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(signature.get()), raw.data() + 32, 32) != 32) {
    return std::nullopt;
  }
  return raw;
}

}  // namespace vantry::testing
