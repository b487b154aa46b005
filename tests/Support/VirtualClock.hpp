#pragma once

#include <cstdint>
#include <map>
#include <utility>

#include "Vantrykey/Clock.hpp"
#include "Vantrykey/OneShot.hpp"

namespace vantry {

// Time that moves only when told to: tests run minutes of waiting in no real time.
class VirtualClock final : public Clock {
 public:
  Duration now() const override { return now_; }
  QCoro::Task<bool> sleep(Duration duration, std::stop_token stop = {}) override;

  // Moves time forward, waking every sleeper that falls due, in the order of their due times
  // (and of their sleeps for equal times); sleeps started by a woken one are woken too when
  // they fall due within the same advance.
  void advance(Duration duration);

  // The number of sleeps that have neither ended nor been cancelled.
  std::size_t sleepers() const { return sleepers_.size(); }

 private:
  using Key = std::pair<Duration, std::uint64_t>;  // due time, then order of the sleeps

  Duration now_{0};
  std::uint64_t nextOrder_ = 0;
  std::map<Key, OneShot<bool>> sleepers_;
};

}  // namespace vantry
