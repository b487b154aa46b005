/*
 * Turns a failure code into its text by using the case's number as an index into a table.
 */
#include "VantryTelemetry/Failure.hpp"

namespace vantry {

namespace {

// In the order of the cases.
constexpr std::array<std::string_view, 12> failureTexts{
    "filter_load_failed",   "filter_save_failed", "filter_enable_failed",
    "stored_state_corrupt", "login_item_failed",  "activation_failed",
    "update_failed",        "pairing_unreadable", "pairing_save_failed",
    "signing_key_failed",   "signing_failed",     "relay_unexpected_response"};
// This compares lengths only: two swapped texts would still compile, so the order must be kept by
// hand.
static_assert(failureTexts.size() == allFailures.size());

}  // namespace

std::string_view to_string(Failure failure) {
  return failureTexts.at(static_cast<std::size_t>(failure));
}

}  // namespace vantry
