#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "Platform/ContentFilter/ConfigurationFile.hpp"
#include "Platform/ContentFilter/ConfigurationFileWatcher.hpp"
#include "Platform/ContentFilter/FilterConfigurationStore.hpp"
#include "Platform/ContentFilter/StoredFilterConfiguration.hpp"

namespace vantry {

// The configuration store kept in a property-list file in a store directory (see
// ConfigurationFile), shared by the application and the filter.
//
// Loads and saves run on one worker thread of the store, in order; completions and change
// handlers run through the executor, or without one on the worker and watcher threads. A store
// destroyed with operations pending finishes them first, so every completion still runs once.
class PlistConfigurationStore final : public FilterConfigurationStore {
 public:
  explicit PlistConfigurationStore(
      std::filesystem::path directory = ConfigurationFile::defaultDirectory(),
      CallbackExecutor executor = nullptr);
  ~PlistConfigurationStore() override;

  void loadFromPreferences(Completion completion) override;
  void saveToPreferences(Completion completion) override;

  std::optional<FilterProviderConfiguration> providerConfiguration() const override;
  void setProviderConfiguration(std::optional<FilterProviderConfiguration> configuration) override;
  std::string localizedDescription() const override;
  void setLocalizedDescription(std::string description) override;
  bool isEnabled() const override;
  void setEnabled(bool enabled) override;

  Observation observeConfigurationChanges(std::function<void()> handler) override;

 private:
  void enqueue(std::function<void()> operation);
  void runWorker();
  void complete(Completion completion, std::optional<FilterError> error);

  const ConfigurationFile file_;
  const CallbackExecutor executor_;

  mutable std::mutex propertiesMutex_;
  StoredFilterConfiguration properties_;  // guarded by propertiesMutex_

  std::mutex queueMutex_;
  std::condition_variable queueChanged_;
  std::deque<std::function<void()>> queue_;  // guarded by queueMutex_
  bool stopping_ = false;                    // guarded by queueMutex_
  std::thread worker_;

  ObserverList<> changeObservers_;
  std::mutex watcherMutex_;
  std::unique_ptr<ConfigurationFileWatcher>
      watcher_;  // guarded by watcherMutex_; made on first observe
};

}  // namespace vantry
