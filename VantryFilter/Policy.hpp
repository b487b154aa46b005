#pragma once

#include <mutex>

#include "VantryCore/VantryState.hpp"

namespace vantry {

// The state the filter enforces, shared by the flow callbacks and the configuration observer.
// Callers copy it out and use the copy; a copy shares the blocklist, so the lock is held only for
// a few reference counts.
class Policy {
 public:
  explicit Policy(VantryState state) : state_(std::move(state)) {}

  VantryState state() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  void replace(VantryState state) {
    {
      std::lock_guard lock(mutex_);
      std::swap(state_, state);
    }
    // The old state is released here, outside the lock: it may hold the last reference to a
    // large blocklist.
  }

 private:
  mutable std::mutex mutex_;
  VantryState state_;  // guarded by mutex_
};

}  // namespace vantry
