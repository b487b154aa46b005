#pragma once

#include <coroutine>
#include <memory>
#include <optional>
#include <utility>

namespace vantry {

// A value that arrives once and one coroutine awaits. Copies share the same slot, so a callback
// may keep a copy to fulfil while the coroutine awaits another. Later fulfilments are ignored,
// which makes "resumes exactly once" hold even when a completion is delivered twice. The waiter
// is resumed on the thread that fulfils: callers deliver on the main thread.
template <class T>
class OneShot {
 public:
  OneShot() : slot_(std::make_shared<Slot>()) {}

  // Gives the value to the waiter, resuming it now; false when a value was given before.
  bool fulfil(T value) const {
    if (slot_->value) {
      return false;
    }
    slot_->value.emplace(std::move(value));
    if (auto waiter = std::exchange(slot_->waiter, {})) {
      waiter.resume();
    }
    return true;
  }

  bool isFulfilled() const { return slot_->value.has_value(); }

  auto operator co_await() const noexcept {
    struct Awaiter {
      std::shared_ptr<Slot> slot;
      bool await_ready() const noexcept { return slot->value.has_value(); }
      void await_suspend(std::coroutine_handle<> waiter) noexcept { slot->waiter = waiter; }
      T await_resume() { return std::move(*slot->value); }
    };
    return Awaiter{slot_};
  }

 private:
  struct Slot {
    std::optional<T> value;
    std::coroutine_handle<> waiter;
  };
  std::shared_ptr<Slot> slot_;
};

}  // namespace vantry
