/*
 * Runs loads and saves as queued operations that each make at most one exchange with the store
 * service, while a separate thread holds a subscription open and reports changes. loaded_ is the
 * configuration as the last successful load or save left it; saves are worked out against it, and
 * an edit is refused until it holds a provider configuration. A change notification leaves loaded_
 * and the properties as they were, so an observer has to load to see what changed.
 */
#include "VantryStore/ServiceConfigurationStore.hpp"

#include <sys/stat.h>

#include <chrono>

#include "VantryCore/StateRecord.hpp"
#include "VantryStore/ServiceSaveRequest.hpp"

namespace vantry {

namespace {

// Also spaces out repeated failed attempts, and precedes the first retry when the initial
// subscription failed.
constexpr auto reconnectDelay = std::chrono::seconds(1);

}  // namespace

ServiceConfigurationStore::ServiceConfigurationStore(std::filesystem::path socket,
                                                     CallbackExecutor executor)
    : QueuedConfigurationStore(std::move(executor)), socket_(std::move(socket)) {}

// The follower may be blocked in next() on its connection or waiting out the reconnect delay;
// interrupt() is for the first, the notification for the second. With the flag set under the
// mutex, the follower either sees it before publishing following_ or has already published a
// connection to interrupt.
ServiceConfigurationStore::~ServiceConfigurationStore() {
  {
    std::lock_guard lock(followMutex_);
    stopping_ = true;
    if (following_) {
      following_->interrupt();
    }
  }
  followStopped_.notify_all();
  if (follower_.joinable()) {
    follower_.join();
  }
  // Queued operations reach loaded_ and socket_ through this, so they have to end while those
  // members still exist.
  finishOperations();
}

// Only the file's type is examined and no connection is made, so true does not promise that a
// service answers.
bool ServiceConfigurationStore::isServing(const std::filesystem::path& socket) {
  struct stat status {};
  return ::stat(socket.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

void ServiceConfigurationStore::loadFromPreferences(Completion completion) {
  enqueue([this, completion = std::move(completion)]() mutable {
    auto configuration = loadFromStoreService(socket_);
    if (auto* error = std::get_if<FilterError>(&configuration)) {
      complete(std::move(completion), *error);
      return;
    }
    loaded_ = std::get<StoredFilterConfiguration>(std::move(configuration));
    setProperties(loaded_);
    complete(std::move(completion), std::nullopt);
  });
}

void ServiceConfigurationStore::saveToPreferences(Completion completion) {
  // The properties are copied at the call, so changes made to them while the save is queued do not
  // join it.
  enqueue([this, snapshot = properties(), completion = std::move(completion)]() mutable {
    complete(std::move(completion), save(snapshot));
  });
}

void ServiceConfigurationStore::saveEdit(Edit edit, std::optional<SignedChange> proof,
                                         Completion completion) {
  enqueue([this, edit = std::move(edit), proof = std::move(proof), snapshot = properties(),
           completion = std::move(completion)]() mutable {
    complete(std::move(completion), send(edit, proof, snapshot));
  });
}

// A failure or refusal leaves loaded_ alone, so a retry derives the same request. After enabling
// succeeds, loaded_ is enabled too, and saving the same properties again sends nothing.
std::optional<FilterError> ServiceConfigurationStore::save(
    const StoredFilterConfiguration& snapshot) {
  auto request = serviceSaveRequest(loaded_, snapshot);
  if (auto* error = std::get_if<FilterError>(&request)) {
    return *error;
  }
  const auto& message = std::get<std::optional<nlohmann::json>>(request);
  if (!message) {
    return std::nullopt;
  }
  auto answer = askStoreService(socket_, *message);
  if (auto* error = std::get_if<FilterError>(&answer)) {
    return *error;
  }
  if (const auto refusal = StoreWire::text(std::get<nlohmann::json>(answer), "refusal")) {
    return FilterError{"The store service refused the change: " + *refusal};
  }
  loaded_ = snapshot;
  return std::nullopt;
}

std::optional<FilterError> ServiceConfigurationStore::send(
    const Edit& edit, const std::optional<SignedChange>& proof,
    const StoredFilterConfiguration& snapshot) {
  if (!loaded_.providerConfiguration || !snapshot.providerConfiguration) {
    return FilterError{"The filter is not set up yet."};
  }
  nlohmann::json request{{"request", "edit"}, {"edit", StoreWire::encode(edit)}};
  if (proof) {
    request["proof"] = StoreWire::encode(*proof);
  }
  auto answer = askStoreService(socket_, request);
  if (auto* error = std::get_if<FilterError>(&answer)) {
    return *error;
  }
  const auto& reply = std::get<nlohmann::json>(answer);
  if (const auto refusal = StoreWire::text(reply, "refusal")) {
    return FilterError{"The store service refused the change: " + *refusal};
  }
  loaded_ = snapshot;
  // The service draws the state's challenges itself: the one it chose takes the place of the
  // one this client put in, so that what the application announces is what the service checks.
  const auto challenge = StoreWire::text(reply, "challenge");
  // Without a readable challenge in the reply, the save still succeeds and the properties stay as
  // they are.
  if (const auto chosen = challenge ? Challenge::fromBase64URL(*challenge) : std::nullopt) {
    auto& provider = *loaded_.providerConfiguration;
    const auto state =
        StateRecord::read(provider.vendorConfiguration).state().withChallenge(*chosen);
    provider.vendorConfiguration =
        StateRecord::writing(state, std::move(provider.vendorConfiguration));
    setProperties(loaded_);
  }
  return std::nullopt;
}

std::variant<StoreConnection, FilterError> ServiceConfigurationStore::subscribe() const {
  auto connection = StoreConnection::open(socket_);
  if (auto* opened = std::get_if<StoreConnection>(&connection)) {
    if (auto answer = opened->request({{"request", "subscribe"}});
        std::holds_alternative<FilterError>(answer)) {
      return std::get<FilterError>(answer);
    }
  }
  return connection;
}

Observation ServiceConfigurationStore::observeConfigurationChanges(std::function<void()> handler) {
  // Registered before subscribing, so the first notification already finds this handler.
  auto observation = changeObservers_.observe(std::move(handler));
  std::lock_guard lock(followMutex_);
  // Later observers share the one thread; holding the mutex keeps two simultaneous first calls
  // from each starting one.
  if (!follower_.joinable()) {
    // Subscribed before this returns, so that no change made afterwards goes unseen.
    auto first = subscribe();
    // Stays empty when subscribing fails; the thread starts anyway and retries after the delay.
    std::optional<StoreConnection> connection;
    if (auto* opened = std::get_if<StoreConnection>(&first)) {
      connection.emplace(std::move(*opened));
    }
    follower_ = std::thread([this, connection = std::move(connection)]() mutable {
      followChanges(std::move(connection));
    });
  }
  return observation;
}

void ServiceConfigurationStore::followChanges(std::optional<StoreConnection> connection) {
  // The callback carries its own copy of the observer list rather than this, since an executor may
  // run it later.
  const auto notify = [this] { deliver([observers = changeObservers_] { observers.notify(); }); };
  while (true) {
    if (connection) {
      {
        std::lock_guard lock(followMutex_);
        if (stopping_) {
          return;
        }
        following_ = &*connection;
      }
      // Any message counts as a change, whatever it contains; an error ends the loop and leads to
      // a reconnect.
      while (std::holds_alternative<nlohmann::json>(connection->next())) {
        notify();
      }
      std::lock_guard lock(followMutex_);
      // Cleared before the connection is destroyed, so the destructor cannot interrupt one that no
      // longer exists.
      following_ = nullptr;
    }
    connection.reset();
    {
      // The service went away (a restart): try again a little later.
      std::unique_lock lock(followMutex_);
      if (followStopped_.wait_for(lock, reconnectDelay, [this] { return stopping_; })) {
        return;
      }
    }
    auto next = subscribe();
    if (auto* opened = std::get_if<StoreConnection>(&next)) {
      connection.emplace(std::move(*opened));
      notify();  // changes made while nobody listened
    }
  }
}

}  // namespace vantry
