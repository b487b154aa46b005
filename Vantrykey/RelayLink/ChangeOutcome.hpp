#pragma once

#include <optional>
#include <string_view>

#include "VantryCore/ChangeAction.hpp"
#include "VantryTelemetry/ProductEvent.hpp"

namespace vantry {

// How the relay link judged one signed change request of the phone.
enum class ChangeOutcome {
  unlocked,
  locked,
  alreadyLocked,  // a lock that found the Mac locked by an earlier edit: counts as locked
  unpaired,
  noPhone,
  challengeMismatch,
  badSignature,
  notSaved,
};

// The outcome's text in the link's log: "unlocked", "already locked", "no_phone", ...
std::string_view to_string(ChangeOutcome outcome);

// Whether the phone is answered with the action's success verdict.
bool isSuccess(ChangeOutcome outcome);

// The product event the link reports for the action's outcome, if any: a successful lock is
// reported by the model once saved, and unpairing reports nothing.
std::optional<ProductEvent> productEvent(ChangeSignature::Action action, ChangeOutcome outcome);

}  // namespace vantry
