#pragma once

#include <QElapsedTimer>

#include "Vantrykey/Clock.hpp"

namespace vantry {

// Real time: the system's monotonic clock, and sleeps on precise Qt timers of the main thread.
class QtClock final : public Clock {
 public:
  QtClock();

  Duration now() const override;
  QCoro::Task<bool> sleep(Duration duration, std::stop_token stop = {}) override;

 private:
  QElapsedTimer start_;
};

}  // namespace vantry
