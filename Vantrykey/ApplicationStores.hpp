#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "Platform/ContentFilter/FilterConfigurationStore.hpp"
#include "VantryStore/EditingStore.hpp"
#include "VantryStore/PhoneKeyStore.hpp"

namespace vantry {

// Where the application keeps the state and the phone's key: with the filter's system service
// where it serves, else in the user's own property-list store and user defaults (development,
// and runs without root such as the proxy-mode tests).
struct ApplicationStores {
  std::unique_ptr<FilterConfigurationStore> configuration;
  std::unique_ptr<PhoneKeyStore> phoneKeys;  // none: the user defaults
  EditingStore* editing = nullptr;           // the service's store, which applies the edits

  // $VANTRY_STORE_SOCKET names the service; else $VANTRY_STORE_DIR (`storeDirectory`) names a
  // property-list store; else the system service's socket, where it is there; else the user's
  // default store directory. Completions run through the executor.
  static ApplicationStores choose(std::optional<std::filesystem::path> storeDirectory,
                                  CallbackExecutor executor = nullptr);
};

}  // namespace vantry
