#include "Platform/ContentFilter/PlistConfigurationStore.hpp"

namespace vantry {

PlistConfigurationStore::PlistConfigurationStore(std::filesystem::path directory,
                                                 CallbackExecutor executor)
    : file_(std::move(directory)), executor_(std::move(executor)) {
  worker_ = std::thread([this] { runWorker(); });
}

PlistConfigurationStore::~PlistConfigurationStore() {
  {
    std::lock_guard lock(watcherMutex_);
    watcher_.reset();
  }
  {
    std::lock_guard lock(queueMutex_);
    stopping_ = true;
  }
  queueChanged_.notify_one();
  worker_.join();
}

void PlistConfigurationStore::loadFromPreferences(Completion completion) {
  enqueue([this, completion = std::move(completion)]() mutable {
    auto reading = file_.read();
    if (auto* error = std::get_if<FilterError>(&reading)) {
      complete(std::move(completion), *error);
      return;
    }
    {
      std::lock_guard lock(propertiesMutex_);
      properties_ = std::move(std::get<StoredFilterConfiguration>(reading));
    }
    complete(std::move(completion), std::nullopt);
  });
}

void PlistConfigurationStore::saveToPreferences(Completion completion) {
  StoredFilterConfiguration snapshot;
  {
    std::lock_guard lock(propertiesMutex_);
    snapshot = properties_;
  }
  enqueue([this, snapshot = std::move(snapshot), completion = std::move(completion)]() mutable {
    complete(std::move(completion), file_.write(snapshot));
  });
}

std::optional<FilterProviderConfiguration> PlistConfigurationStore::providerConfiguration() const {
  std::lock_guard lock(propertiesMutex_);
  return properties_.providerConfiguration;
}

void PlistConfigurationStore::setProviderConfiguration(
    std::optional<FilterProviderConfiguration> configuration) {
  std::lock_guard lock(propertiesMutex_);
  properties_.providerConfiguration = std::move(configuration);
}

std::string PlistConfigurationStore::localizedDescription() const {
  std::lock_guard lock(propertiesMutex_);
  return properties_.localizedDescription;
}

void PlistConfigurationStore::setLocalizedDescription(std::string description) {
  std::lock_guard lock(propertiesMutex_);
  properties_.localizedDescription = std::move(description);
}

bool PlistConfigurationStore::isEnabled() const {
  std::lock_guard lock(propertiesMutex_);
  return properties_.isEnabled;
}

void PlistConfigurationStore::setEnabled(bool enabled) {
  std::lock_guard lock(propertiesMutex_);
  properties_.isEnabled = enabled;
}

Observation PlistConfigurationStore::observeConfigurationChanges(std::function<void()> handler) {
  {
    std::lock_guard lock(watcherMutex_);
    if (!watcher_) {
      watcher_ = std::make_unique<ConfigurationFileWatcher>(file_.directory(), [this] {
        if (executor_) {
          executor_([observers = changeObservers_] { observers.notify(); });
        } else {
          changeObservers_.notify();
        }
      });
    }
  }
  return changeObservers_.observe(std::move(handler));
}

void PlistConfigurationStore::enqueue(std::function<void()> operation) {
  {
    std::lock_guard lock(queueMutex_);
    queue_.push_back(std::move(operation));
  }
  queueChanged_.notify_one();
}

void PlistConfigurationStore::runWorker() {
  while (true) {
    std::function<void()> operation;
    {
      std::unique_lock lock(queueMutex_);
      queueChanged_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) {
        return;
      }
      operation = std::move(queue_.front());
      queue_.pop_front();
    }
    operation();
  }
}

void PlistConfigurationStore::complete(Completion completion, std::optional<FilterError> error) {
  if (executor_) {
    executor_(
        [completion = std::move(completion), error = std::move(error)] { completion(error); });
  } else {
    completion(error);
  }
}

}  // namespace vantry
