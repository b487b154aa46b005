#pragma once

#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "Platform/ContentFilter/FilterConfigurationStore.hpp"
#include "Vantrykey/MainThread.hpp"

namespace vantry {

// The system's filter configuration store as the application sees it, in memory: loads and saves
// complete later on the main loop (or when a test releases them), either can be made to fail,
// and a save (here or "in another process") tells every observer.
class FakeFilterConfigurationStore final : public FilterConfigurationStore {
 public:
  struct Contents {
    std::optional<FilterProviderConfiguration> providerConfiguration;
    std::string localizedDescription;
    bool isEnabled = false;
  };

  // What the system keeps; loads read it and saves replace it.
  Contents stored;
  int loads = 0;
  int saves = 0;
  bool byService = false;  // plays the system service's store

  void failNextLoad(std::string description) { loadFailures_.push_back({std::move(description)}); }
  void failNextSave(std::string description) { saveFailures_.push_back({std::move(description)}); }

  // From now on completions wait until released, one by one in the order of their calls.
  void holdCompletions() { holding_ = true; }
  std::size_t heldCompletions() const { return held_.size(); }
  void releaseCompletion() {
    auto next = std::move(held_.front());
    held_.pop_front();
    next();
  }

  // Another process saved this configuration.
  void saveFromElsewhere(Contents contents) {
    stored = std::move(contents);
    announceChange();
  }

  void loadFromPreferences(Completion completion) override {
    ++loads;
    std::optional<FilterError> error = takeFailure(loadFailures_);
    if (!error) {
      working_ = stored;
    }
    complete(std::move(completion), std::move(error));
  }

  void saveToPreferences(Completion completion) override {
    ++saves;
    std::optional<FilterError> error = takeFailure(saveFailures_);
    if (!error) {
      stored = working_;
    }
    complete(std::move(completion), error);
    if (!error) {
      announceChange();
    }
  }

  std::optional<FilterProviderConfiguration> providerConfiguration() const override {
    return working_.providerConfiguration;
  }
  void setProviderConfiguration(std::optional<FilterProviderConfiguration> c) override {
    working_.providerConfiguration = std::move(c);
  }
  std::string localizedDescription() const override { return working_.localizedDescription; }
  void setLocalizedDescription(std::string d) override {
    working_.localizedDescription = std::move(d);
  }
  bool isEnabled() const override { return working_.isEnabled; }
  void setEnabled(bool enabled) override { working_.isEnabled = enabled; }

  Observation observeConfigurationChanges(std::function<void()> handler) override {
    return observers_.observe(std::move(handler));
  }
  bool keptBySystemService() const override { return byService; }

 private:
  static std::optional<FilterError> takeFailure(std::deque<FilterError>& failures) {
    if (failures.empty()) {
      return std::nullopt;
    }
    FilterError error = std::move(failures.front());
    failures.pop_front();
    return error;
  }

  // Never from within the call itself, as the real store promises.
  void complete(Completion completion, std::optional<FilterError> error) {
    auto run = [completion = std::move(completion), error = std::move(error)] {
      completion(error);
    };
    if (holding_) {
      held_.push_back(std::move(run));
    } else {
      postToMainThread(std::move(run));
    }
  }

  void announceChange() {
    postToMainThread([observers = observers_] { observers.notify(); });
  }

  Contents working_;
  bool holding_ = false;
  std::deque<std::function<void()>> held_;
  std::deque<FilterError> loadFailures_;
  std::deque<FilterError> saveFailures_;
  ObserverList<> observers_;
};

}  // namespace vantry
