#include "VantryCore/ChangeSignature.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>

namespace vantry::ChangeSignature {
namespace {

// The order n of P-256's base point, big-endian.
constexpr std::array<std::uint8_t, 32> groupOrder{
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* pointer) const { Free(pointer); }
};
using PKeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Signature = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

// A failed parse or check leaves entries on the thread's OpenSSL error queue; other users of the
// library on this thread must not read them as their own.
template <class T>
T discardingErrors(T refusal) {
  ERR_clear_error();
  return refusal;
}

// A 32-byte big-endian scalar lies in [1, n-1].
bool isScalarInRange(std::span<const std::uint8_t> scalar) {
  const bool isZero = std::all_of(scalar.begin(), scalar.end(), [](auto b) { return b == 0; });
  return !isZero && std::lexicographical_compare(scalar.begin(), scalar.end(), groupOrder.begin(),
                                                 groupOrder.end());
}

// The raw r||s form as the DER structure that OpenSSL's verifier reads; nothing when the length
// is wrong or r or s is out of range.
std::optional<Bytes> derSignature(std::span<const std::uint8_t> raw) {
  if (raw.size() != signatureSize) {
    return std::nullopt;
  }
  const auto r = raw.first(32);
  const auto s = raw.last(32);
  if (!isScalarInRange(r) || !isScalarInRange(s)) {
    return std::nullopt;
  }
  Signature signature(ECDSA_SIG_new());
  BIGNUM* rNumber = BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr);
  BIGNUM* sNumber = BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr);
  if (!signature || !rNumber || !sNumber ||
      ECDSA_SIG_set0(signature.get(), rNumber, sNumber) != 1) {
    BN_free(rNumber);
    BN_free(sNumber);
    return std::nullopt;
  }
  // From here the signature owns r and s.
  const int length = i2d_ECDSA_SIG(signature.get(), nullptr);
  if (length <= 0) {
    return std::nullopt;
  }
  Bytes der(static_cast<std::size_t>(length));
  unsigned char* out = der.data();
  if (i2d_ECDSA_SIG(signature.get(), &out) != length) {
    return std::nullopt;
  }
  return der;
}

std::shared_ptr<EVP_PKEY> parsePublicKey(std::span<const std::uint8_t> bytes) {
  // The decoder also takes compressed and hybrid points and the point at infinity (a single 0x00):
  // only the uncompressed form is a phone key.
  if (bytes.size() != publicKeySize || bytes[0] != 0x04) {
    return nullptr;
  }
  std::array<std::uint8_t, publicKeySize> point;
  std::copy(bytes.begin(), bytes.end(), point.begin());
  char groupName[] = "prime256v1";
  const OSSL_PARAM parameters[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, groupName, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end()};

  PKeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* parsed = nullptr;
  if (!context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &parsed, EVP_PKEY_PUBLIC_KEY,
                        const_cast<OSSL_PARAM*>(parameters)) != 1) {
    return discardingErrors(nullptr);
  }
  std::shared_ptr<EVP_PKEY> key(parsed, EVP_PKEY_free);
  // Coordinates in range and the point on the curve. P-256 has cofactor 1, so every such point
  // other than infinity generates the full group: the quick check is the whole check.
  PKeyContext check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check_quick(check.get()) != 1) {
    return discardingErrors(std::shared_ptr<EVP_PKEY>());
  }
  return key;
}

}  // namespace

std::string_view contextLabel(Action action) {
  switch (action) {
    case Action::lock:
      return "VantryLock/v1";
    case Action::unlock:
      return "VantryUnlock/v1";
    case Action::unpair:
      return "VantryUnpair/v1";
  }
  return {};
}

Bytes signedBytes(Action action, const MacID& mac, const Challenge& challenge) {
  const auto label = contextLabel(action);
  Bytes bytes;
  bytes.reserve(label.size() + mac.uuid().size() + challenge.bytes().size());
  bytes.insert(bytes.end(), label.begin(), label.end());
  bytes.insert(bytes.end(), mac.uuid().begin(), mac.uuid().end());
  bytes.insert(bytes.end(), challenge.bytes().begin(), challenge.bytes().end());
  return bytes;
}

std::optional<PublicKey> PublicKey::make(std::span<const std::uint8_t> bytes) {
  auto key = parsePublicKey(bytes);
  if (!key) {
    return std::nullopt;
  }
  return PublicKey(std::move(key));
}

bool PublicKey::verify(std::span<const std::uint8_t> signature, Action action, const MacID& mac,
                       const Challenge& challenge) const {
  return verifiesMessage(signature, signedBytes(action, mac, challenge));
}

bool PublicKey::verifiesMessage(std::span<const std::uint8_t> signature,
                                std::span<const std::uint8_t> message) const {
  const auto der = derSignature(signature);
  if (!der) {
    return false;
  }
  DigestContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestVerifyInit_ex(context.get(), nullptr, "SHA256", nullptr, nullptr,
                                          key_.get(), nullptr) != 1) {
    return false;
  }
  // 1 is a valid signature; 0 a wrong one and a negative value an error: both are refusals.
  if (EVP_DigestVerify(context.get(), der->data(), der->size(), message.data(), message.size()) !=
      1) {
    return discardingErrors(false);
  }
  return true;
}

bool verify(std::span<const std::uint8_t> signature, Action action,
            std::span<const std::uint8_t> publicKey, const MacID& mac, const Challenge& challenge) {
  const auto key = PublicKey::make(publicKey);
  return key && key->verify(signature, action, mac, challenge);
}

bool isPublicKey(std::span<const std::uint8_t> bytes) { return PublicKey::make(bytes).has_value(); }

}  // namespace vantry::ChangeSignature
