/*
 * Swaps a provider's settings applier for one that fails once, or hands it a configuration
 * directly. The failing applier reinstalls the saved one before it reports its error.
 */
#include "tests/Support/FilterSystemHooks.hpp"

#include <memory>

namespace vantry {

void FilterSystemHooks::failNextApply(FilterProvider& provider, FilterError error) {
  FilterProvider::SettingsApplier host;
  {
    // The lock covers only the copy and is released before attachSettingsApplier is called.
    std::lock_guard lock(provider.mutex_);
    host = provider.settingsApplier_;
  }
  // The fault answers once, then gives the host its place back.
  provider.attachSettingsApplier([&provider, host, error = std::move(error)](
                                     FilterSettings, FilterProvider::ApplyCompletion completion) {
    provider.attachSettingsApplier(host);
    completion(error);
  });
}

void FilterSystemHooks::deliver(FilterProvider& provider,
                                std::optional<FilterProviderConfiguration> configuration) {
  provider.deliverFilterConfiguration(std::move(configuration));
}

}  // namespace vantry
