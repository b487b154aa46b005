#pragma once

#include <QCoro/QCoroTask>
#include <optional>

#include "Platform/ContentFilter/FilterConfigurationStore.hpp"
#include "VantryStore/EditingStore.hpp"

namespace vantry {

// The store's load and saves as awaitable operations of a main-thread coroutine: each resumes it
// on the main thread exactly once, with the error if there is one, whichever thread the store
// completes on and however often.
QCoro::Task<std::optional<FilterError>> loadFromPreferences(FilterConfigurationStore& store);
QCoro::Task<std::optional<FilterError>> saveToPreferences(FilterConfigurationStore& store);
QCoro::Task<std::optional<FilterError>> saveEdit(EditingStore& store, Edit edit,
                                                 std::optional<SignedChange> proof);

}  // namespace vantry
