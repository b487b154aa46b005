#pragma once

#include <functional>
#include <variant>

#include "Platform/ContentFilter/FilterError.hpp"
#include "Platform/ContentFilter/Observation.hpp"
#include "Platform/ContentFilter/StoredFilterConfiguration.hpp"

namespace vantry {

// Where a filter host takes the stored configuration from: the store's file, or the store
// service that keeps it in the same process.
class ConfigurationSource {
 public:
  virtual ~ConfigurationSource() = default;

  // The configuration now; an error when it cannot be read.
  virtual std::variant<StoredFilterConfiguration, FilterError> read() const = 0;

  // Calls `changed`, on a thread of the source's, after each change of the configuration, until
  // the observation ends.
  virtual Observation observeChanges(std::function<void()> changed) = 0;
};

}  // namespace vantry
