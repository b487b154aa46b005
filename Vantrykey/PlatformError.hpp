#pragma once

#include <cstdint>
#include <string>

namespace vantry {

// An error a platform facility ends an operation with: the text for the user and its code.
struct PlatformError {
  std::string localizedDescription;
  std::int64_t code = 0;
  bool operator==(const PlatformError&) const = default;
};

}  // namespace vantry
