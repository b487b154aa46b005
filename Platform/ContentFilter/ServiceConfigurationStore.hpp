#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "Platform/ContentFilter/QueuedConfigurationStore.hpp"
#include "Platform/ContentFilter/SignedChange.hpp"
#include "Platform/ContentFilter/StoreConnection.hpp"
#include "Platform/ContentFilter/StoreWire.hpp"

namespace vantry {

// The configuration store kept by the filter's system service, reached over its socket. The
// service holds the configuration and applies every change itself under the state's rules, so a
// save sends the one change it makes to what was last loaded (an edit of the state, the first
// set-up, the filter on or off), never the whole configuration: two applications saving at once
// both keep their edits, and the service refuses what the state's rules refuse. An unlock goes
// with the phone's signed request that the relay link handed over through `prove`.
//
// Loads and saves run on the store's worker thread, in order; change handlers run through the
// executor, or without one on the store's thread that follows the service's notifications.
class ServiceConfigurationStore final : public QueuedConfigurationStore, public ChangeProofs {
 public:
  explicit ServiceConfigurationStore(std::filesystem::path socket = StoreWire::socketPath(),
                                     CallbackExecutor executor = nullptr);
  ~ServiceConfigurationStore() override;

  // Whether a service's socket is there: the application then keeps its state with the service.
  static bool isServing(const std::filesystem::path& socket = StoreWire::socketPath());

  void loadFromPreferences(Completion completion) override;
  void saveToPreferences(Completion completion) override;
  Observation observeConfigurationChanges(std::function<void()> handler) override;

  void prove(SignedChange change) override;
  bool keptBySystemService() const override { return true; }

 private:
  std::variant<StoreConnection, FilterError> subscribe() const;
  void followChanges(std::optional<StoreConnection> first);
  std::optional<FilterError> save(const StoredFilterConfiguration& snapshot);

  const std::filesystem::path socket_;
  StoredFilterConfiguration loaded_;  // worker thread only

  std::mutex proofsMutex_;
  std::deque<SignedChange> proofs_;  // guarded by proofsMutex_; the latest last

  ObserverList<> changeObservers_;
  std::mutex followMutex_;
  std::condition_variable followStopped_;
  bool stopping_ = false;                 // guarded by followMutex_
  StoreConnection* following_ = nullptr;  // guarded by followMutex_
  std::thread follower_;                  // started by the first observation
};

}  // namespace vantry
