/*
 * Turns each pairing operation into one JSON request over a fresh connection to the store's
 * socket. Loading digs the MAC ID and key out of the configuration the service sends back; storing
 * and forgetting share change(), which reduces the answer to true or false. No pairing is cached
 * here, so each load asks the service again.
 */
#include "Vantrykey/ServicePhoneKeyStore.hpp"

#include <fmt/format.h>

#include "Platform/ContentFilter/StoreConnection.hpp"
#include "VantryCore/Base64URL.hpp"
#include "VantryCore/ChangeSignature.hpp"

namespace vantry {

namespace {

constexpr auto macIDKey = "vantry.macID";
constexpr auto phoneKeyKey = "vantry.phoneKey";

// A failed connection comes back as the same FilterError type a failed request gives, so callers
// check one place.
std::variant<nlohmann::json, FilterError> ask(const std::filesystem::path& socket,
                                              const nlohmann::json& request) {
  auto connection = StoreConnection::open(socket);
  if (auto* error = std::get_if<FilterError>(&connection)) {
    return *error;
  }
  return std::get<StoreConnection>(connection).request(request);
}

// A result points into dictionary, so it must not outlive it; a missing key gives null.
const std::string* textIn(const VendorDictionary& dictionary, const char* key) {
  const auto found = dictionary.find(key);
  return found == dictionary.end() ? nullptr : found->second.get<std::string>();
}

}  // namespace

ServicePhoneKeyStore::ServicePhoneKeyStore(std::filesystem::path socket,
                                           std::shared_ptr<LogSink> logSink)
    : socket_(std::move(socket)), logger_("com.korvane.vantrykey", "relay", std::move(logSink)) {}

PhoneKeyStore::Pairing ServicePhoneKeyStore::load() {
  auto answer = ask(socket_, {{"request", "load"}});
  if (auto* error = std::get_if<FilterError>(&answer)) {
    logger_.error(fmt::format("phone key unreadable: {}", error->localizedDescription));
    return {};
  }
  const auto configuration = StoreWire::configurationFromText(
      StoreWire::text(std::get<nlohmann::json>(answer), "configuration").value_or(""));
  const auto* stored = std::get_if<StoredFilterConfiguration>(&configuration);
  if (!stored || !stored->providerConfiguration ||
      !stored->providerConfiguration->vendorConfiguration) {
    return {};
  }
  const auto& vendor = *stored->providerConfiguration->vendorConfiguration;
  const auto* macText = textIn(vendor, macIDKey);
  const auto* keyText = textIn(vendor, phoneKeyKey);
  auto mac = macText ? MacID::fromLowercased(*macText) : std::nullopt;
  auto key = keyText ? Base64URL::decode(*keyText) : std::nullopt;
  // Both halves or nothing: a valid key beside a missing or malformed MAC ID still loads as
  // unpaired, and so does text that decodes but is not a public key.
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

bool ServicePhoneKeyStore::change(const nlohmann::json& request) {
  const auto answer = ask(socket_, request);
  if (const auto* error = std::get_if<FilterError>(&answer)) {
    logger_.error(fmt::format("phone key not kept: {}", error->localizedDescription));
    return false;
  }
  // A refusal arrives as an ordinary answer with a refusal text, not as a FilterError, so it needs
  // its own check before success is reported.
  if (const auto refusal = StoreWire::text(std::get<nlohmann::json>(answer), "refusal")) {
    logger_.error(fmt::format("phone key refused by the store: {}", *refusal));
    return false;
  }
  return true;
}

}  // namespace vantry
