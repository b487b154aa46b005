#pragma once

#include <QSettings>

#include "VantryStore/PhoneKeyStore.hpp"
#include "VantryStore/StoredPhoneKey.hpp"

namespace vantry {

// The phone's key in the user defaults, under "vantry.phoneKey", as base64url text: where no
// system service keeps it (development, tests without root). Keeps and forgets whatever it is
// told: the relay link has checked the request.
class SettingsPhoneKeyStore final : public PhoneKeyStore {
 public:
  explicit SettingsPhoneKeyStore(QSettings& defaults) : defaults_(defaults) {}

  Pairing load() override;
  bool store(const MacID& mac, const Bytes& phoneKey) override;
  bool forget(const SignedChange& unpair) override;

 private:
  QSettings& defaults_;
};

}  // namespace vantry
