#pragma once

#include <string>

namespace vantry {

// An error of the content-filter facility, as callers show it to the user.
struct FilterError {
  std::string localizedDescription;
  bool operator==(const FilterError&) const = default;
};

}  // namespace vantry
