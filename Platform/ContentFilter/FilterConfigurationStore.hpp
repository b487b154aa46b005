#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Platform/ContentFilter/FilterError.hpp"
#include "Platform/ContentFilter/FilterProviderConfiguration.hpp"
#include "Platform/ContentFilter/Observation.hpp"

namespace vantry {

// Runs a callback somewhere: the application passes one that posts to its main thread.
using CallbackExecutor = std::function<void(std::function<void()>)>;

// The system's store of one content filter's configuration, as the application sees it: load the
// stored configuration into the properties, change them, save them back.
//
// Threads. Loading and saving are asynchronous: each call returns at once, and its completion is
// called exactly once, never from within the call itself, through the store's executor (given at
// construction; without one, on the store's own worker thread). Operations of one store run one
// at a time in the order they were asked for. The change handlers also run through the executor.
// The properties may be read and set from any thread; a load sets them before its completion
// runs, and a save stores the values they had when `saveToPreferences` was called.
//
// So a coroutine on a main loop awaits an operation by resuming itself from the completion, which
// an executor posting to that loop delivers on the loop's thread, once.
class FilterConfigurationStore {
 public:
  using Completion = std::function<void(std::optional<FilterError> error)>;

  virtual ~FilterConfigurationStore() = default;

  // Reads the stored configuration. On success the properties show it (no provider
  // configuration, an empty description and not enabled when the filter was never set up);
  // on error they keep their values and the stored file is left untouched.
  virtual void loadFromPreferences(Completion completion) = 0;

  // Stores the properties as one whole; on success the change is announced to every observer of
  // this store, in this and in other processes, and delivered to the filter.
  virtual void saveToPreferences(Completion completion) = 0;

  virtual std::optional<FilterProviderConfiguration> providerConfiguration() const = 0;
  virtual void setProviderConfiguration(
      std::optional<FilterProviderConfiguration> configuration) = 0;
  virtual std::string localizedDescription() const = 0;
  virtual void setLocalizedDescription(std::string description) = 0;
  virtual bool isEnabled() const = 0;
  virtual void setEnabled(bool enabled) = 0;

  // The change notification: `handler` runs after each change of the stored configuration,
  // whoever saved it, until the observation ends.
  virtual Observation observeConfigurationChanges(std::function<void()> handler) = 0;

  // Whether the system's service keeps this store: switching the filter off then takes an
  // administrator, and the texts that send the user to the switch say so.
  virtual bool keptBySystemService() const { return false; }
};

}  // namespace vantry
