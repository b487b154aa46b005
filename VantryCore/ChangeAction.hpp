#pragma once

#include <array>
#include <string_view>

namespace vantry::ChangeSignature {

// What a signed change request from the phone asks for.
enum class Action { lock, unlock, unpair };

inline constexpr std::array<Action, 3> allActions{Action::lock, Action::unlock, Action::unpair};

constexpr std::string_view to_string(Action action) {
  switch (action) {
    case Action::lock:
      return "lock";
    case Action::unlock:
      return "unlock";
    case Action::unpair:
      return "unpair";
  }
  return "unknown";
}

}  // namespace vantry::ChangeSignature
