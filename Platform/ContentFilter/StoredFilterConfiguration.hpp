#pragma once

#include <optional>
#include <string>

#include "Platform/ContentFilter/FilterProviderConfiguration.hpp"

namespace vantry {

// Everything stored for one content filter. The default value is a filter never set up.
struct StoredFilterConfiguration {
  std::optional<FilterProviderConfiguration> providerConfiguration;
  std::string localizedDescription;
  bool isEnabled = false;

  bool operator==(const StoredFilterConfiguration&) const = default;
};

}  // namespace vantry
