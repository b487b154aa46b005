#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <variant>

#include "Platform/ContentFilter/FilterError.hpp"
#include "Platform/ContentFilter/StoredFilterConfiguration.hpp"

namespace vantry {

// The request that makes the store service's configuration what a save of `saved` over the
// loaded `loaded` asks for: the filter's first set-up, or switching the filter on or off. None
// when the save changes nothing the service keeps; an error for a save that changes the state,
// since the service applies the state's edits itself and takes each as an edit, and for one that
// makes more than one change.
std::variant<std::optional<nlohmann::json>, FilterError> serviceSaveRequest(
    const StoredFilterConfiguration& loaded, const StoredFilterConfiguration& saved);

}  // namespace vantry
