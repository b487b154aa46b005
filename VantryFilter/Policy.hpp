#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "VantryCore/VantryState.hpp"

namespace vantry {

// The state the filter enforces, shared by the flow callbacks and the configuration observer.
//
// Every flow needs the current state, and the flows of many threads copying it from under one
// lock would queue on that lock and on the shared blocklist's reference count. So each thread
// keeps its own copy and takes the lock only when the version says the state was replaced since
// it copied; a reload still replaces the whole value under the lock.
class Policy {
 public:
  explicit Policy(VantryState state) : state_(std::move(state)) {}
  Policy(const Policy&) = delete;
  Policy& operator=(const Policy&) = delete;

  // The current state, as this thread's own copy: valid until this thread calls state() again,
  // on any policy.
  const VantryState& state() const {
    ThreadCopy& copy = threadCopy();
    if (!copy.state || copy.policy != identity_ ||
        copy.version != version_.load(std::memory_order_acquire)) {
      // Released after the lock, like the old state of a reload.
      const std::optional<VantryState> stale = std::exchange(copy.state, std::nullopt);
      std::lock_guard lock(mutex_);
      copy.state = state_;
      copy.policy = identity_;
      copy.version = version_.load(std::memory_order_relaxed);
    }
    return *copy.state;
  }

  void replace(VantryState state) {
    {
      std::lock_guard lock(mutex_);
      std::swap(state_, state);
      version_.fetch_add(1, std::memory_order_release);
    }
    // The old state is released here, outside the lock: it may hold the last reference to a
    // large blocklist (unless a thread's copy still holds it, until that thread's next flow).
  }

 private:
  struct ThreadCopy {
    std::uint64_t policy = 0;
    std::uint64_t version = 0;
    std::optional<VantryState> state;
  };
  static ThreadCopy& threadCopy() {
    thread_local ThreadCopy copy;
    return copy;
  }
  // Told apart by a number never reused, not by address: a policy made where a destroyed one
  // lived must not inherit its threads' copies.
  static std::uint64_t newIdentity() {
    static std::atomic<std::uint64_t> made = 0;
    return ++made;
  }

  const std::uint64_t identity_ = newIdentity();
  mutable std::mutex mutex_;
  VantryState state_;                       // guarded by mutex_
  std::atomic<std::uint64_t> version_ = 0;  // changed only under mutex_, with state_
};

}  // namespace vantry
