/*
 * Makes, loads, stores and uses a P-256 signing key through OpenSSL. Both ways to get a key end in
 * the private constructor, so an existing object holds a key that was generated on this curve or
 * checked to be on it. Signing produces OpenSSL's DER form first and then repacks it into 64 raw
 * bytes.
 */
#include "tools/phone/SoftwareKey.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace vantry {
namespace {

// The deleter travels with the pointer, which lets the header get by with a forward declaration of
// the key type.
std::shared_ptr<EVP_PKEY> owned(EVP_PKEY* key) {
  return key ? std::shared_ptr<EVP_PKEY>(key, &EVP_PKEY_free) : nullptr;
}

bool isP256(EVP_PKEY* key) {
  char group[32] = {};
  std::size_t length = 0;
  // OpenSSL reports the curve under this name even for a key generated as P-256. A key without a
  // group name fails the query and is refused.
  return EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                        &length) == 1 &&
         std::string_view(group, length) == "prime256v1";
}

}  // namespace

std::optional<SoftwareKey> SoftwareKey::generate() {
  auto key = owned(EVP_EC_gen("P-256"));
  if (!key) {
    return std::nullopt;
  }
  return SoftwareKey(std::move(key));
}

std::optional<SoftwareKey> SoftwareKey::fromStored(std::span<const std::uint8_t> bytes) {
  const unsigned char* cursor = bytes.data();
  auto key = owned(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(bytes.size())));
  // Parsing moves the cursor past the key it read, so a cursor short of the end means extra bytes,
  // and those are refused too.
  if (!key || cursor != bytes.data() + bytes.size() || !isP256(key.get())) {
    return std::nullopt;
  }
  return SoftwareKey(std::move(key));
}

Bytes SoftwareKey::stored() const {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key_.get());
  unsigned char* der = nullptr;
  // With a null der the function allocates the buffer itself, which is why it is released with
  // OPENSSL_free. An error gives a negative length, taken as 0 below.
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  Bytes bytes(der, der + std::max(length, 0));
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(info);
  return bytes;
}

PublicKeyBytes SoftwareKey::publicKey() const {
  PublicKeyBytes point{};
  std::size_t length = 0;
  EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                  point.size(), &length);
  return point;
}

std::optional<SignatureBytes> SoftwareKey::sign(std::span<const std::uint8_t> message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  std::size_t length = 0;
  if (!context ||
      EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, message.data(), message.size()) != 1) {
    return std::nullopt;
  }
  Bytes der(length);
  if (EVP_DigestSign(context.get(), der.data(), &length, message.data(), message.size()) != 1) {
    return std::nullopt;
  }
  const unsigned char* cursor = der.data();
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> signature(
      d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length)), &ECDSA_SIG_free);
  if (!signature) {
    return std::nullopt;
  }
  SignatureBytes raw{};
  // DER drops leading zero bytes, so r may come back as 31 bytes; padding on the left to 32 keeps
  // s at offset 32.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), raw.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(signature.get()), raw.data() + 32, 32) != 32) {
    return std::nullopt;
  }
  return raw;
}

}  // namespace vantry
