#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vantry {

// The live registration of one observer. Invalidating it (or destroying it) stops later
// notifications; a notification already under way on another thread may still finish.
class Observation {
 public:
  Observation() = default;
  explicit Observation(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Observation(Observation&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Observation& operator=(Observation&& other) noexcept {
    if (this != &other) {
      invalidate();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  Observation(const Observation&) = delete;
  Observation& operator=(const Observation&) = delete;
  ~Observation() { invalidate(); }

  void invalidate() {
    if (auto cancel = std::exchange(cancel_, nullptr)) {
      cancel();
    }
  }
  bool isValid() const { return static_cast<bool>(cancel_); }

 private:
  std::function<void()> cancel_;
};

// Observers of one event, notified from any thread. Handlers run outside the list's lock, so a
// handler may add or invalidate observations. The list may die before its observations.
template <class... Args>
class ObserverList {
 public:
  using Handler = std::function<void(Args...)>;

  Observation observe(Handler handler) {
    auto entry = std::make_shared<Entry>(Entry{std::move(handler)});
    {
      std::lock_guard lock(shared_->mutex);
      shared_->entries.push_back(entry);
    }
    return Observation(
        [weakShared = std::weak_ptr<Shared>(shared_), weakEntry = std::weak_ptr<Entry>(entry)] {
          auto shared = weakShared.lock();
          auto entry = weakEntry.lock();
          if (!shared || !entry) {
            return;
          }
          std::lock_guard lock(shared->mutex);
          std::erase(shared->entries, entry);
        });
  }

  void notify(Args... args) const {
    std::vector<std::shared_ptr<Entry>> entries;
    {
      std::lock_guard lock(shared_->mutex);
      entries = shared_->entries;
    }
    for (const auto& entry : entries) {
      entry->handler(args...);
    }
  }

 private:
  struct Entry {
    Handler handler;
  };
  struct Shared {
    std::mutex mutex;
    std::vector<std::shared_ptr<Entry>> entries;  // guarded by mutex
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace vantry
