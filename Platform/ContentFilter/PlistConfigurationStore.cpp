/*
 * Loads and saves the filter configuration as operations on the base class's worker, which read or
 * write the file and then report through the completion. A single file watcher, made at the first
 * observation, tells the change observers.
 */
#include "Platform/ContentFilter/PlistConfigurationStore.hpp"

namespace vantry {

PlistConfigurationStore::PlistConfigurationStore(std::filesystem::path directory,
                                                 CallbackExecutor executor)
    : QueuedConfigurationStore(std::move(executor)), file_(std::move(directory)) {}

PlistConfigurationStore::~PlistConfigurationStore() {
  {
    std::lock_guard lock(watcherMutex_);
    // The watcher goes first, since its callback calls into this store; pending operations then
    // finish while file_ still exists.
    watcher_.reset();
  }
  finishOperations();
}

void PlistConfigurationStore::loadFromPreferences(Completion completion) {
  enqueue([this, completion = std::move(completion)]() mutable {
    auto reading = file_.read();
    if (auto* error = std::get_if<FilterError>(&reading)) {
      complete(std::move(completion), *error);
      return;
    }
    // Replaces all properties before the completion runs; a failed read leaves them as they were.
    setProperties(std::move(std::get<StoredFilterConfiguration>(reading)));
    complete(std::move(completion), std::nullopt);
  });
}

void PlistConfigurationStore::saveToPreferences(Completion completion) {
  // The snapshot is taken now, so setters called while the save waits do not alter what it writes.
  enqueue([this, snapshot = properties(), completion = std::move(completion)]() mutable {
    complete(std::move(completion), file_.write(snapshot));
  });
}

Observation PlistConfigurationStore::observeConfigurationChanges(std::function<void()> handler) {
  {
    std::lock_guard lock(watcherMutex_);
    if (!watcher_) {
      watcher_ = std::make_unique<ConfigurationFileWatcher>(file_.directory(), [this] {
        // The copy shares the observer list, so a callback the executor runs later does not need
        // the store.
        deliver([observers = changeObservers_] { observers.notify(); });
      });
    }
  }
  return changeObservers_.observe(std::move(handler));
}

}  // namespace vantry
