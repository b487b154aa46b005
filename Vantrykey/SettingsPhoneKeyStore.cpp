/*
 * Keeps the phone's key as one settings entry, validated on reading and synced at once on each
 * change.
 */
#include "Vantrykey/SettingsPhoneKeyStore.hpp"

#include "VantryCore/Base64URL.hpp"
#include "VantryCore/ChangeSignature.hpp"

namespace vantry {

PhoneKeyStore::Pairing SettingsPhoneKeyStore::load() {
  const QVariant value = defaults_.value(StoredPhoneKey::phoneKeyKey);
  auto bytes = value.isValid() ? Base64URL::decode(value.toString().toStdString()) : std::nullopt;
  // A missing entry, undecodable text and bytes that are no public key all read as no phone key.
  if (!bytes || !ChangeSignature::isPublicKey(*bytes)) {
    return {};
  }
  return {std::nullopt, std::move(bytes)};
}

bool SettingsPhoneKeyStore::store(const MacID&, const Bytes& phoneKey) {
  defaults_.setValue(StoredPhoneKey::phoneKeyKey,
                     QString::fromStdString(Base64URL::encode(phoneKey)));
  // Writes the change out now instead of leaving it to Qt's periodic sync.
  defaults_.sync();
  return true;
}

bool SettingsPhoneKeyStore::forget(const SignedChange&) {
  defaults_.remove(StoredPhoneKey::phoneKeyKey);
  defaults_.sync();
  return true;
}

}  // namespace vantry
