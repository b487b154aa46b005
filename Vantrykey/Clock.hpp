#pragma once

#include <QCoro/QCoroTask>
#include <chrono>
#include <stop_token>

namespace vantry {

// The monotonic clock every wait of the application goes through, so tests can run the waits
// in virtual time. Used on the main thread only.
class Clock {
 public:
  using Duration = std::chrono::milliseconds;

  virtual ~Clock() = default;

  // Time since an arbitrary fixed start; never goes back.
  virtual Duration now() const = 0;

  // Resumes after the duration with true, or with false as soon as a stop is requested (at
  // once when it was requested before the call). Stops must be requested on the main thread.
  virtual QCoro::Task<bool> sleep(Duration duration, std::stop_token stop = {}) = 0;
};

}  // namespace vantry
