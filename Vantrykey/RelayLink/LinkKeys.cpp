/*
 * Holds the Mac's identifier and the phone's public key in memory, in step with their keeper. The
 * constructor loads both, preferring the identifier the keeper paired under; store() and forget()
 * ask the keeper first and change the copy only if it agrees.
 */
#include "Vantrykey/RelayLink/LinkKeys.hpp"

#include <uuid/uuid.h>

#include <algorithm>

#include "VantryCore/ASCIICase.hpp"
#include "VantryStore/StoredPhoneKey.hpp"
#include "Vantrykey/SettingsPhoneKeyStore.hpp"

namespace vantry {
namespace {

// The stored identifier in either case, or a new random one, stored in lower case.
MacID readOrMakeMac(QSettings& defaults) {
  // A stored value that does not parse is treated like a missing one and overwritten below.
  if (const QVariant value = defaults.value(StoredPhoneKey::macIDKey); value.isValid()) {
    std::string lowered = value.toString().toStdString();
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return asciiLowercased(c); });
    if (auto mac = MacID::fromLowercased(lowered)) {
      return *mac;
    }
  }
  MacID::UUID uuid;
  uuid_generate_random(uuid.data());
  const MacID mac(uuid);
  defaults.setValue(StoredPhoneKey::macIDKey, QString::fromStdString(mac.lowercased()));
  defaults.sync();
  return mac;
}

}  // namespace

// The initializers rely on the members' declaration order: defaultPhoneKeys_ must exist before
// phoneKeys_ is bound to it.
LinkKeys::LinkKeys(QSettings& defaults, PhoneKeyStore* phoneKeys)
    : defaults_(defaults),
      defaultPhoneKeys_(phoneKeys ? nullptr : std::make_unique<SettingsPhoneKeyStore>(defaults)),
      phoneKeys_(phoneKeys ? *phoneKeys : *defaultPhoneKeys_),
      keptElsewhere_(phoneKeys != nullptr),
      mac_(readOrMakeMac(defaults)) {
  auto pairing = phoneKeys_.load();
  // The key was paired under the identifier its keeper holds: the phone signs with that one.
  if (pairing.mac) {
    mac_ = *pairing.mac;
  }
  phoneKey_ = std::move(pairing.phoneKey);
}

bool LinkKeys::store(const Bytes& key) {
  if (!phoneKeys_.store(mac_, key)) {
    return false;
  }
  phoneKey_ = key;
  return true;
}

bool LinkKeys::forget(const SignedChange& unpair) {
  if (!phoneKeys_.forget(unpair)) {
    return false;
  }
  phoneKey_.reset();
  return true;
}

std::optional<Bytes> LinkKeys::keyLeftInDefaults() const {
  // Without a separate store, a key in the defaults is the key in use, not a leftover.
  if (!keptElsewhere_ || phoneKey_) {
    return std::nullopt;
  }
  return SettingsPhoneKeyStore(defaults_).load().phoneKey;
}

void LinkKeys::forgetKeyLeftInDefaults() {
  defaults_.remove(StoredPhoneKey::phoneKeyKey);
  defaults_.sync();
}

}  // namespace vantry
