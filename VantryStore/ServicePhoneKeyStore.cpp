/*
 * Turns each operation on the phone's key into one blocking exchange with the store service and
 * keeps no copy of the key here. Loading reads the key out of the whole configuration, while
 * storing and forgetting share one path that reduces the service's answer to true or false.
 */
#include "VantryStore/ServicePhoneKeyStore.hpp"

#include <fmt/format.h>

#include "VantryCore/Base64URL.hpp"
#include "VantryCore/ChangeSignature.hpp"
#include "VantryStore/StoreConnection.hpp"
#include "VantryStore/StoredPhoneKey.hpp"

namespace vantry {

ServicePhoneKeyStore::ServicePhoneKeyStore(std::filesystem::path socket,
                                           std::shared_ptr<LogSink> logSink)
    : socket_(std::move(socket)), logger_("com.korvane.vantrykey", "relay", std::move(logSink)) {}

// Gives the identifier and the key together or neither: a missing half, or bytes that are not a
// valid public key, yield an empty pairing. Only a failed exchange is logged, as a service without
// a configuration simply has no key yet.
PhoneKeyStore::Pairing ServicePhoneKeyStore::load() {
  const auto configuration = loadFromStoreService(socket_);
  if (const auto* error = std::get_if<FilterError>(&configuration)) {
    logger_.error(fmt::format("phone key unreadable: {}", error->localizedDescription));
    return {};
  }
  const auto& provider = std::get<StoredFilterConfiguration>(configuration).providerConfiguration;
  if (!provider) {
    return {};
  }
  auto [mac, key] = StoredPhoneKey::read(provider->vendorConfiguration);
  if (!mac || !key || !ChangeSignature::isPublicKey(*key)) {
    return {};
  }
  return {mac, std::move(key)};
}

bool ServicePhoneKeyStore::store(const MacID& mac, const Bytes& phoneKey) {
  return change(
      {{"request", "pair"}, {"mac", mac.lowercased()}, {"phoneKey", Base64URL::encode(phoneKey)}});
}

bool ServicePhoneKeyStore::forget(const SignedChange& unpair) {
  return change({{"request", "unpair"}, {"proof", StoreWire::encode(unpair)}});
}

// An answer without a "refusal" text counts as success. Callers get the same false for a failed
// exchange and for a refusal; only the log tells them apart.
bool ServicePhoneKeyStore::change(const nlohmann::json& request) {
  const auto answer = askStoreService(socket_, request);
  if (const auto* error = std::get_if<FilterError>(&answer)) {
    logger_.error(fmt::format("phone key not kept: {}", error->localizedDescription));
    return false;
  }
  if (const auto refusal = StoreWire::text(std::get<nlohmann::json>(answer), "refusal")) {
    logger_.error(fmt::format("phone key refused by the store: {}", *refusal));
    return false;
  }
  return true;
}

}  // namespace vantry
