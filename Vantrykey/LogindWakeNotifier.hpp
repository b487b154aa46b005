#pragma once

#include "Vantrykey/NetworkPathMonitor.hpp"

namespace vantry {

// Wake from logind's PrepareForSleep signal on the system bus. Without a system bus there are no
// wake events, and no error.
class LogindWakeNotifier final : public WakeNotifier {
 public:
  Observation observeWake(std::function<void()> handler) override;
};

}  // namespace vantry
