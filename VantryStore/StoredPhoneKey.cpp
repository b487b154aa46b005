/*
 * Reads the paired phone's entries out of an optional vendor dictionary, treating an absent
 * dictionary like one without them.
 */
#include "VantryStore/StoredPhoneKey.hpp"

#include "VantryCore/Base64URL.hpp"

namespace vantry::StoredPhoneKey {

namespace {

const std::string* textIn(const VendorDictionary& dictionary, const char* key) {
  const auto found = dictionary.find(key);
  return found == dictionary.end() ? nullptr : found->second.get<std::string>();
}

}  // namespace

Pairing read(const std::optional<VendorDictionary>& vendor) {
  const auto* macText = vendor ? textIn(*vendor, macIDKey) : nullptr;
  const auto* keyText = vendor ? textIn(*vendor, phoneKeyKey) : nullptr;
  // Each part stands alone: an unreadable Mac identifier still leaves the key.
  return {macText ? MacID::fromLowercased(*macText) : std::nullopt,
          keyText ? Base64URL::decode(*keyText) : std::nullopt};
}

bool holdsKey(const std::optional<VendorDictionary>& vendor) {
  // Skips decoding, so this can be true while read gives no phoneKey.
  return vendor && textIn(*vendor, phoneKeyKey);
}

}  // namespace vantry::StoredPhoneKey
