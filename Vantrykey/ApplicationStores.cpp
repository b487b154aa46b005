/*
 * Chooses between stores reached through a socket and a property-list store in a directory.
 */
#include "Vantrykey/ApplicationStores.hpp"

#include <cstdlib>

#include "Platform/ContentFilter/PlistConfigurationStore.hpp"
#include "VantryStore/ServiceConfigurationStore.hpp"
#include "VantryStore/ServicePhoneKeyStore.hpp"

namespace vantry {

ApplicationStores ApplicationStores::choose(std::optional<std::filesystem::path> storeDirectory,
                                            CallbackExecutor executor) {
  const char* socket = std::getenv(StoreWire::socketVariable);
  const bool named = socket && *socket;
  // An empty variable counts as unset. A named socket wins even over `storeDirectory`; `isServing`
  // is asked only when neither is given.
  if (named || (!storeDirectory && ServiceConfigurationStore::isServing())) {
    const auto path = StoreWire::socketPath();
    auto service = std::make_unique<ServiceConfigurationStore>(path, std::move(executor));
    // Taken before the move below empties `service`; it does not own the store, which lives as
    // long as `configuration` holds it.
    EditingStore* editing = service.get();
    return {std::move(service), std::make_unique<ServicePhoneKeyStore>(path), editing};
  }
  return {std::make_unique<PlistConfigurationStore>(
              storeDirectory.value_or(ConfigurationFile::defaultDirectory()), std::move(executor)),
          nullptr, nullptr};
}

}  // namespace vantry
