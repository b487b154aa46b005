#pragma once

#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>

#include "Platform/ContentFilter/FilterError.hpp"
#include "Platform/ContentFilter/SignedChange.hpp"
#include "Platform/ContentFilter/StoredFilterConfiguration.hpp"
#include "VantryCore/VantryState.hpp"

namespace vantry {

// The one edit that turns `before` into `after`, or none when no single edit does. An unlock's
// `proving` is the challenge `before` holds (the one a valid unlock must name), or, where it
// holds none, `after`'s: the service takes it from the proof then.
std::optional<Edit> editBetween(const VantryState& before, const VantryState& after);

// The request that makes the store service's configuration what a save of `saved` over the
// loaded `loaded` asks for: the filter's first set-up, one edit of the state (with the proof for
// an unlock, chosen from `proofs`), or switching the filter on or off. None when the save changes
// nothing the service keeps; an error for a save that makes more than one change, since each
// save of the application applies exactly one.
std::variant<std::optional<nlohmann::json>, FilterError> serviceSaveRequest(
    const StoredFilterConfiguration& loaded, const StoredFilterConfiguration& saved,
    const std::deque<SignedChange>& proofs);

}  // namespace vantry
