/*
 * Turns what the store service answered into a doctor check, and tells whether the stored
 * configuration holds a usable phone key. The loading is done by the caller, which passes either
 * the configuration or the error, so both functions only inspect values.
 */
#include "tools/vantryctl/ServiceStore.hpp"

#include <fmt/format.h>

#include "VantryCore/ChangeSignature.hpp"
#include "VantryStore/StoredPhoneKey.hpp"

namespace vantry {

Check serviceStoreCheck(const std::filesystem::path& socket,
                        const std::variant<StoredFilterConfiguration, FilterError>& loaded) {
  const std::string name = "store";
  if (const auto* error = std::get_if<FilterError>(&loaded)) {
    return {name, CheckLevel::fail,
            fmt::format("the system service on {} does not give its store: {}", socket.string(),
                        error->localizedDescription),
            "see journalctl -u vantryfilter.service"};
  }
  const auto& configuration = std::get<StoredFilterConfiguration>(loaded);
  // Tested before the switch: a filter never set up needs the application started, and turning it
  // on would be the wrong advice.
  if (!configuration.providerConfiguration) {
    return {name, CheckLevel::warn,
            fmt::format("the system service on {} keeps a store, but the filter was never set up",
                        socket.string()),
            "start Vantrykey once"};
  }
  if (!configuration.isEnabled) {
    return {name, CheckLevel::warn,
            fmt::format("the system service on {} keeps the store, and the filter is switched "
                        "off: nothing is blocked",
                        socket.string()),
            "vantryctl filter on"};
  }
  return {name, CheckLevel::ok,
          fmt::format("the system service on {} keeps the store, out of the users' reach",
                      socket.string()),
          ""};
}

bool servicePairsPhone(const StoredFilterConfiguration& configuration) {
  const auto& provider = configuration.providerConfiguration;
  // A store without a provider configuration counts as holding no key.
  const auto key =
      provider ? StoredPhoneKey::read(provider->vendorConfiguration).phoneKey : std::nullopt;
  // Text stored as a key is not enough; it must also have the form of a public key, the same test
  // holdsPhoneKey applies to the application's settings.
  return key && ChangeSignature::isPublicKey(*key);
}

}  // namespace vantry
