// Leaves the phone simulator and the application paired, as a finished pairing would: the phone's
// pairing and NFC tag in PHONE_DIR, and the application's user defaults (its identifier and the
// phone's public key) in the user's configuration ($XDG_CONFIG_HOME).
//
//   seed_pairing PHONE_DIR MAC_NAME
//
// The application shows its pairing code only in its window, which a test cannot read, so the
// test pairs ahead of the application's start.
#include <uuid/uuid.h>

#include <QCoreApplication>
#include <QSettings>
#include <cstdio>

#include "VantryCore/Base64URL.hpp"
#include "VantryCore/Identifiers.hpp"
#include "VantryCore/StoredPairing.hpp"
#include "VantryCore/TagRecord.hpp"
#include "tools/phone/PhoneStore.hpp"
#include "tools/phone/SoftwareKey.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: seed_pairing PHONE_DIR MAC_NAME\n");
    return 2;
  }
  // The names the application gives itself, so these settings are the ones it reads.
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("Vantrykey");
  QCoreApplication::setOrganizationDomain("korvane.com");

  vantry::MacID::UUID uuid;
  uuid_generate_random(uuid.data());
  const vantry::MacID mac(uuid);
  const auto key = vantry::SoftwareKey::generate();
  if (!key) {
    std::fprintf(stderr, "seed_pairing: could not make a signing key\n");
    return 1;
  }
  const vantry::TagSecret secret = vantry::TagSecret::random();
  const vantry::PhoneStore phone(argv[1]);
  const vantry::Pairing pairing(secret, mac, argv[2],
                                vantry::Pairing::SigningKey::software(key->stored()));
  if (!phone.savePairing(pairing) || !phone.writeTag({vantry::VantryTag::record(secret)})) {
    std::fprintf(stderr, "seed_pairing: could not write the phone's pairing and tag\n");
    return 1;
  }

  QSettings defaults;
  defaults.setValue("vantry.macID", QString::fromStdString(mac.lowercased()));
  defaults.setValue("vantry.phoneKey",
                    QString::fromStdString(vantry::Base64URL::encode(key->publicKey())));
  defaults.sync();
  if (defaults.status() != QSettings::NoError) {
    std::fprintf(stderr, "seed_pairing: could not write the application's defaults\n");
    return 1;
  }
  return 0;
}
