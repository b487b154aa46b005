#pragma once

#include <optional>

#include "Platform/ContentFilter/FilterProvider.hpp"

namespace vantry {

// What tests and measurements make the system do to a hosted provider that the system itself
// never does.
class FilterSystemHooks {
 public:
  // The provider's next `apply` fails with `error`; later ones are answered by its host again.
  static void failNextApply(FilterProvider& provider, FilterError error);

  // Delivers a configuration as after a save, without the store: for measurements that reload
  // faster than a file can be saved.
  static void deliver(FilterProvider& provider,
                      std::optional<FilterProviderConfiguration> configuration);
};

}  // namespace vantry
