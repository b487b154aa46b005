#include "Vantrykey/PackageManagedUpdater.hpp"

namespace vantry {

Updater::Observation PackageManagedUpdater::observeCanCheckForUpdates(
    std::function<void(bool)> handler) {
  handler(false);
  // The flag never changes, so there is nothing to keep alive beyond a token.
  return std::make_shared<int>(0);
}

}  // namespace vantry
