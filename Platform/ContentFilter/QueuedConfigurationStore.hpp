#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "Platform/ContentFilter/FilterConfigurationStore.hpp"
#include "Platform/ContentFilter/StoredFilterConfiguration.hpp"

namespace vantry {

// What every configuration store shares: the properties, under a lock, and one worker thread
// that runs the store's loads and saves in the order they were asked for, with completions
// delivered through the executor (without one, on the worker).
//
// A subclass must call `finishOperations()` first in its destructor, so that pending operations,
// which use the subclass, finish before it goes; every completion still runs once.
class QueuedConfigurationStore : public FilterConfigurationStore {
 public:
  explicit QueuedConfigurationStore(CallbackExecutor executor);
  ~QueuedConfigurationStore() override;

  std::optional<FilterProviderConfiguration> providerConfiguration() const override;
  void setProviderConfiguration(std::optional<FilterProviderConfiguration> configuration) override;
  std::string localizedDescription() const override;
  void setLocalizedDescription(std::string description) override;
  bool isEnabled() const override;
  void setEnabled(bool enabled) override;

 protected:
  void enqueue(std::function<void()> operation);
  void complete(Completion completion, std::optional<FilterError> error);
  // Runs the callback through the executor, or at once without one.
  void deliver(std::function<void()> callback) const;
  void finishOperations();

  StoredFilterConfiguration properties() const;
  void setProperties(StoredFilterConfiguration properties);

 private:
  void runWorker();

  const CallbackExecutor executor_;

  mutable std::mutex propertiesMutex_;
  StoredFilterConfiguration properties_;  // guarded by propertiesMutex_

  std::mutex queueMutex_;
  std::condition_variable queueChanged_;
  std::deque<std::function<void()>> queue_;  // guarded by queueMutex_
  bool stopping_ = false;                    // guarded by queueMutex_
  std::thread worker_;
};

}  // namespace vantry
