#pragma once

#include <optional>

#include "Vantrykey/PlatformError.hpp"

namespace vantry {

// The facility that starts the application itself after every login.
class LoginItemService {
 public:
  enum class Status {
    notRegistered,     // never registered
    enabled,           // starts at login
    requiresApproval,  // registered, but switched off until the user allows it
    notFound,          // the application cannot be found to be registered
  };

  virtual ~LoginItemService() = default;
  virtual Status status() const = 0;
  // Registers the application to start at login; gives the error when it cannot.
  virtual std::optional<PlatformError> registerApplication() = 0;
};

}  // namespace vantry
