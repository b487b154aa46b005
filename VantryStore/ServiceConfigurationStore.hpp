#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "Platform/ContentFilter/QueuedConfigurationStore.hpp"
#include "VantryStore/EditingStore.hpp"
#include "VantryStore/StoreConnection.hpp"
#include "VantryStore/StoreWire.hpp"

namespace vantry {

// The configuration store kept by the filter's system service, reached over its socket. The
// service holds the configuration and applies every change itself, so a save sends the one
// change it makes, never the whole configuration: an edit of the state goes as that edit with
// its proof (`saveEdit`), and a plain save is the first set-up or the filter on or off.
//
// Loads and saves run on the store's worker thread, in order; change handlers run through the
// executor, or without one on the store's thread that follows the service's notifications.
class ServiceConfigurationStore final : public QueuedConfigurationStore, public EditingStore {
 public:
  explicit ServiceConfigurationStore(std::filesystem::path socket = StoreWire::socketPath(),
                                     CallbackExecutor executor = nullptr);
  ~ServiceConfigurationStore() override;

  // Whether a service's socket is there: the application then keeps its state with the service.
  static bool isServing(const std::filesystem::path& socket = StoreWire::socketPath());

  void loadFromPreferences(Completion completion) override;
  void saveToPreferences(Completion completion) override;
  Observation observeConfigurationChanges(std::function<void()> handler) override;

  void saveEdit(Edit edit, std::optional<SignedChange> proof, Completion completion) override;
  bool keptBySystemService() const override { return true; }

 private:
  std::variant<StoreConnection, FilterError> subscribe() const;
  void followChanges(std::optional<StoreConnection> first);
  std::optional<FilterError> save(const StoredFilterConfiguration& snapshot);
  std::optional<FilterError> send(const Edit& edit, const std::optional<SignedChange>& proof,
                                  const StoredFilterConfiguration& snapshot);

  const std::filesystem::path socket_;
  StoredFilterConfiguration loaded_;  // worker thread only

  ObserverList<> changeObservers_;
  std::mutex followMutex_;
  std::condition_variable followStopped_;
  bool stopping_ = false;                 // guarded by followMutex_
  StoreConnection* following_ = nullptr;  // guarded by followMutex_
  std::thread follower_;                  // started by the first observation
};

}  // namespace vantry
