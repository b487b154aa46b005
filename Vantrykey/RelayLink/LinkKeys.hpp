#pragma once

#include <QSettings>
#include <memory>
#include <optional>

#include "VantryCore/Bytes.hpp"
#include "VantryCore/Identifiers.hpp"
#include "VantryStore/PhoneKeyStore.hpp"

namespace vantry {

// The relay link's keys: the Mac's identifier, made once and kept in the user defaults (or the
// one the phone key's keeper paired under), and the paired phone's public key, kept by the given
// phone key store or else in the user defaults. Main thread only.
class LinkKeys {
 public:
  // Reads both; makes and keeps a new identifier where the defaults hold none readable.
  LinkKeys(QSettings& defaults, PhoneKeyStore* phoneKeys);

  const MacID& mac() const { return mac_; }
  const std::optional<Bytes>& phoneKey() const { return phoneKey_; }

  // False when the keeper refuses the key or cannot keep it.
  bool store(const Bytes& key);
  // False when the keeper refuses the phone's signed unpair request.
  bool forget(const SignedChange& unpair);

  // The key the user defaults held before a phone key store kept the key, while that store
  // keeps none; none otherwise.
  std::optional<Bytes> keyLeftInDefaults() const;
  void forgetKeyLeftInDefaults();

 private:
  QSettings& defaults_;
  std::unique_ptr<PhoneKeyStore> defaultPhoneKeys_;  // where none is given
  PhoneKeyStore& phoneKeys_;
  const bool keptElsewhere_;
  MacID mac_;
  std::optional<Bytes> phoneKey_;
};

}  // namespace vantry
