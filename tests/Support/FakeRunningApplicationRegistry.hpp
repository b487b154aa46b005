#pragma once

#include <map>
#include <mutex>

#include "Platform/ProcessFacts/RunningApplicationRegistry.hpp"

namespace vantry {

// A registry of applications registered by hand, for tests; processes not registered are not
// applications, as with the real registry.
class FakeRunningApplicationRegistry final : public RunningApplicationRegistry {
 public:
  void registerApplication(std::int32_t pid, RunningApplicationFacts facts) {
    std::lock_guard lock(mutex_);
    applications_.insert_or_assign(pid, std::move(facts));
  }
  void unregisterApplication(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    applications_.erase(pid);
  }

  std::optional<RunningApplicationFacts> runningApplication(std::int32_t pid) const override {
    std::lock_guard lock(mutex_);
    const auto found = applications_.find(pid);
    if (found == applications_.end()) {
      return std::nullopt;
    }
    return found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::int32_t, RunningApplicationFacts> applications_;  // guarded by mutex_
};

}  // namespace vantry
