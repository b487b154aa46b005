/*
 * Holds the configuration's properties and runs queued operations one at a time on a worker
 * thread. The properties and the queue have separate locks, so reading or setting a property does
 * not wait for file work. Shutdown sets a flag, wakes the worker and joins it once the queue is
 * empty.
 */
#include "Platform/ContentFilter/QueuedConfigurationStore.hpp"

namespace vantry {

QueuedConfigurationStore::QueuedConfigurationStore(CallbackExecutor executor)
    : executor_(std::move(executor)) {
  // Started in the body, when the queue, its lock and the condition variable already exist.
  worker_ = std::thread([this] { runWorker(); });
}

QueuedConfigurationStore::~QueuedConfigurationStore() { finishOperations(); }

// May be called twice: after the subclass's call the thread is no longer joinable, so the base
// destructor's call does nothing more. It must not run on the worker, which cannot join itself.
void QueuedConfigurationStore::finishOperations() {
  {
    std::lock_guard lock(queueMutex_);
    // Set under the lock, so the change cannot fall between the worker's test and its wait, where
    // the wake-up would be lost.
    stopping_ = true;
  }
  queueChanged_.notify_one();
  if (worker_.joinable()) {
    worker_.join();
  }
}

std::optional<FilterProviderConfiguration> QueuedConfigurationStore::providerConfiguration() const {
  std::lock_guard lock(propertiesMutex_);
  return properties_.providerConfiguration;
}

void QueuedConfigurationStore::setProviderConfiguration(
    std::optional<FilterProviderConfiguration> configuration) {
  std::lock_guard lock(propertiesMutex_);
  properties_.providerConfiguration = std::move(configuration);
}

std::string QueuedConfigurationStore::localizedDescription() const {
  std::lock_guard lock(propertiesMutex_);
  return properties_.localizedDescription;
}

void QueuedConfigurationStore::setLocalizedDescription(std::string description) {
  std::lock_guard lock(propertiesMutex_);
  properties_.localizedDescription = std::move(description);
}

bool QueuedConfigurationStore::isEnabled() const {
  std::lock_guard lock(propertiesMutex_);
  return properties_.isEnabled;
}

void QueuedConfigurationStore::setEnabled(bool enabled) {
  std::lock_guard lock(propertiesMutex_);
  properties_.isEnabled = enabled;
}

// Copies all fields under one lock, so they belong together, unlike values fetched through
// separate getters.
StoredFilterConfiguration QueuedConfigurationStore::properties() const {
  std::lock_guard lock(propertiesMutex_);
  return properties_;
}

void QueuedConfigurationStore::setProperties(StoredFilterConfiguration properties) {
  std::lock_guard lock(propertiesMutex_);
  properties_ = std::move(properties);
}

void QueuedConfigurationStore::enqueue(std::function<void()> operation) {
  {
    std::lock_guard lock(queueMutex_);
    queue_.push_back(std::move(operation));
  }
  queueChanged_.notify_one();
}

void QueuedConfigurationStore::runWorker() {
  while (true) {
    std::function<void()> operation;
    {
      std::unique_lock lock(queueMutex_);
      queueChanged_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Only an empty queue ends the loop: with three operations waiting at shutdown, all three
      // run first.
      if (queue_.empty()) {
        return;
      }
      operation = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the queue lock, so an operation can take long or enqueue another.
    operation();
  }
}

void QueuedConfigurationStore::complete(Completion completion, std::optional<FilterError> error) {
  // The callback owns the completion and the error, as an executor may run it after the operation
  // has ended.
  deliver([completion = std::move(completion), error = std::move(error)] { completion(error); });
}

void QueuedConfigurationStore::deliver(std::function<void()> callback) const {
  if (executor_) {
    executor_(std::move(callback));
  } else {
    callback();
  }
}

}  // namespace vantry
