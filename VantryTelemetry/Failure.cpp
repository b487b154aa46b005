#include "VantryTelemetry/Failure.hpp"

namespace vantry {

std::string_view to_string(Failure failure) {
  switch (failure) {
    case Failure::filterLoadFailed:
      return "filter_load_failed";
    case Failure::filterSaveFailed:
      return "filter_save_failed";
    case Failure::filterEnableFailed:
      return "filter_enable_failed";
    case Failure::storedStateCorrupt:
      return "stored_state_corrupt";
    case Failure::loginItemFailed:
      return "login_item_failed";
    case Failure::activationFailed:
      return "activation_failed";
    case Failure::updateFailed:
      return "update_failed";
    case Failure::pairingUnreadable:
      return "pairing_unreadable";
    case Failure::pairingSaveFailed:
      return "pairing_save_failed";
    case Failure::signingKeyFailed:
      return "signing_key_failed";
    case Failure::signingFailed:
      return "signing_failed";
    case Failure::relayUnexpectedResponse:
      return "relay_unexpected_response";
  }
  return "unknown";
}

}  // namespace vantry
