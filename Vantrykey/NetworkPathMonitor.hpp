#pragma once

#include <functional>

#include "Platform/ContentFilter/Observation.hpp"

namespace vantry {

// Reports each change of the network path on the main thread: whether it is satisfied, that is
// whether the system believes it can reach the network.
class NetworkPathMonitor {
 public:
  virtual ~NetworkPathMonitor() = default;
  virtual Observation start(std::function<void(bool isSatisfied)> pathUpdateHandler) = 0;
};

// Tells, on the main thread, that the computer woke from sleep.
class WakeNotifier {
 public:
  virtual ~WakeNotifier() = default;
  virtual Observation observeWake(std::function<void()> handler) = 0;
};

}  // namespace vantry
