#pragma once

#include "Vantrykey/NetworkPathMonitor.hpp"

namespace vantry {

// The network path from QNetworkInformation: satisfied while the system reports itself online.
// Where no backend loads, no path changes are ever reported.
class QtNetworkPathMonitor final : public NetworkPathMonitor {
 public:
  Observation start(std::function<void(bool isSatisfied)> pathUpdateHandler) override;
};

}  // namespace vantry
