#pragma once

#include <array>
#include <string_view>

namespace vantry {

// A failure code reported to the crash-reporting service; its text is what is sent.
enum class Failure {
  filterLoadFailed,
  filterSaveFailed,
  filterEnableFailed,
  storedStateCorrupt,
  loginItemFailed,
  activationFailed,
  updateFailed,
  pairingUnreadable,
  pairingSaveFailed,
  signingKeyFailed,
  signingFailed,
  relayUnexpectedResponse,
};

inline constexpr std::array<Failure, 12> allFailures{
    Failure::filterLoadFailed,   Failure::filterSaveFailed,  Failure::filterEnableFailed,
    Failure::storedStateCorrupt, Failure::loginItemFailed,   Failure::activationFailed,
    Failure::updateFailed,       Failure::pairingUnreadable, Failure::pairingSaveFailed,
    Failure::signingKeyFailed,   Failure::signingFailed,     Failure::relayUnexpectedResponse,
};

// The failure's fixed text, for example "filter_load_failed".
std::string_view to_string(Failure failure);

}  // namespace vantry
