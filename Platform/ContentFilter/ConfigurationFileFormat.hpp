#pragma once

#include <variant>

#include "Platform/ContentFilter/FilterError.hpp"
#include "Platform/ContentFilter/StoredFilterConfiguration.hpp"
#include "VantryCore/PropertyList.hpp"

namespace vantry {

// The property list a filter configuration is stored as: a dictionary with the format's
// version, the description, the enabled flag and, once set up, the provider configuration.
struct ConfigurationFileFormat {
  static constexpr std::int64_t version = 1;

  static PropertyList encode(const StoredFilterConfiguration& configuration);
  // An error naming the key and the fault for anything else, such as another program's file.
  static std::variant<StoredFilterConfiguration, FilterError> decode(const PropertyList& stored);
};

}  // namespace vantry
