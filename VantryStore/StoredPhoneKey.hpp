#pragma once

#include <optional>

#include "Platform/ContentFilter/FilterProviderConfiguration.hpp"
#include "VantryCore/Bytes.hpp"
#include "VantryCore/Identifiers.hpp"

// The paired phone as it is kept beside the state: the Mac's identifier it was paired under and
// the phone's public key (base64url), under the same names in the store service's configuration
// as in the user defaults where no service keeps them.
namespace vantry::StoredPhoneKey {

inline constexpr const char* macIDKey = "vantry.macID";
inline constexpr const char* phoneKeyKey = "vantry.phoneKey";

struct Pairing {
  std::optional<MacID> mac;
  std::optional<Bytes> phoneKey;  // decoded, not yet checked to be a public key
};

// What the configuration's vendor dictionary holds; each part none where absent or unreadable.
Pairing read(const std::optional<VendorDictionary>& vendor);
// Whether it holds a phone key's text at all, readable or not.
bool holdsKey(const std::optional<VendorDictionary>& vendor);

}  // namespace vantry::StoredPhoneKey
