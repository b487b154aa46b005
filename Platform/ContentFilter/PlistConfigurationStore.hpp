#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "Platform/ContentFilter/ConfigurationFile.hpp"
#include "Platform/ContentFilter/ConfigurationFileWatcher.hpp"
#include "Platform/ContentFilter/QueuedConfigurationStore.hpp"

namespace vantry {

// The configuration store kept in a property-list file in a store directory (see
// ConfigurationFile), shared by the application and the filter.
//
// Loads and saves run on one worker thread of the store, in order; completions and change
// handlers run through the executor, or without one on the worker and watcher threads. A store
// destroyed with operations pending finishes them first, so every completion still runs once.
class PlistConfigurationStore final : public QueuedConfigurationStore {
 public:
  explicit PlistConfigurationStore(
      std::filesystem::path directory = ConfigurationFile::defaultDirectory(),
      CallbackExecutor executor = nullptr);
  ~PlistConfigurationStore() override;

  void loadFromPreferences(Completion completion) override;
  void saveToPreferences(Completion completion) override;

  Observation observeConfigurationChanges(std::function<void()> handler) override;

 private:
  const ConfigurationFile file_;

  ObserverList<> changeObservers_;
  std::mutex watcherMutex_;
  std::unique_ptr<ConfigurationFileWatcher>
      watcher_;  // guarded by watcherMutex_; made on first observe
};

}  // namespace vantry
