#pragma once

#include <optional>

#include "Platform/ContentFilter/FilterConfigurationStore.hpp"
#include "Platform/FilterHost/AwaitCompletion.hpp"

namespace vantry {

// A store's load or save.
using StoreOperation = void (FilterConfigurationStore::*)(FilterConfigurationStore::Completion);

// Runs a load or save and waits for its completion. Without an executor the completion runs on
// the store's worker thread, so waiting here is safe.
inline std::optional<FilterError> await(FilterConfigurationStore& store, StoreOperation operation) {
  return awaitCompletion<std::optional<FilterError>>(
      [&](auto completion) { (store.*operation)(std::move(completion)); });
}

}  // namespace vantry
