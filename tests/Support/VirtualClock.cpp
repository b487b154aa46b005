/*
 * Keeps sleepers in a map ordered by due time; advance() or a stop token ends their sleep.
 */
#include "tests/Support/VirtualClock.hpp"

namespace vantry {

QCoro::Task<bool> VirtualClock::sleep(Duration duration, std::stop_token stop) {
  if (stop.stop_requested()) {
    co_return false;
  }
  const Key key{now_ + duration, nextOrder_++};
  OneShot<bool> woken;
  sleepers_.emplace(key, woken);
  std::stop_callback onStop(stop, [this, key, woken] {
    sleepers_.erase(key);
    woken.fulfil(false);
  });
  co_return co_await woken;
}

void VirtualClock::advance(Duration duration) {
  const Duration target = now_ + duration;
  while (!sleepers_.empty() && sleepers_.begin()->first.first <= target) {
    auto due = sleepers_.extract(sleepers_.begin());
    // Set before the wake-up, so a sleep begun by the woken code counts from this due time.
    now_ = due.key().first;
    due.mapped().fulfil(true);
  }
  now_ = target;
}

}  // namespace vantry
