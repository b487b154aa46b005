/*
 * Keeps the last delivered configuration and the host's settings applier under one briefly held
 * lock, and puts deliveries and registrations in one order with a second. Handlers run with only
 * the second lock held, so they can read the configuration. A call to apply releases the first
 * lock before it runs the applier.
 */
#include "Platform/ContentFilter/FilterProvider.hpp"

#include <utility>

namespace vantry {

std::optional<FilterProviderConfiguration> FilterProvider::filterConfiguration() const {
  std::lock_guard lock(mutex_);
  return filterConfiguration_;
}

Observation FilterProvider::observeFilterConfiguration(ConfigurationHandler handler, bool initial) {
  std::lock_guard delivering(deliveryMutex_);
  if (!initial) {
    return configurationObservers_.observe(std::move(handler));
  }
  // Passed by copy, because the handler is still needed for the initial call.
  Observation observation = configurationObservers_.observe(handler);
  handler(*this);
  return observation;
}

void FilterProvider::apply(FilterSettings settings, ApplyCompletion completionHandler) {
  SettingsApplier applier;
  {
    std::lock_guard lock(mutex_);
    applier = settingsApplier_;
  }
  if (!applier) {
    completionHandler(FilterError{"The filter provider is not running under a filter host."});
    return;
  }
  applier(settings, std::move(completionHandler));
}

void FilterProvider::attachSettingsApplier(SettingsApplier applier) {
  std::lock_guard lock(mutex_);
  settingsApplier_ = std::move(applier);
}

void FilterProvider::deliverFilterConfiguration(
    std::optional<FilterProviderConfiguration> configuration) {
  // Held until the observers return, so a handler that delivers or observes again on this thread
  // would lock this mutex twice.
  std::lock_guard delivering(deliveryMutex_);
  {
    std::lock_guard lock(mutex_);
    filterConfiguration_ = std::move(configuration);
  }
  configurationObservers_.notify(*this);
}

}  // namespace vantry
