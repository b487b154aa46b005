#pragma once

#include "Vantrykey/Updater.hpp"

namespace vantry {

// On Linux the application is updated by the system's package manager, never by itself: a
// user-initiated check is never possible and no update cycle ever runs.
class PackageManagedUpdater final : public Updater {
 public:
  void setDelegate(UpdaterDelegate*) override {}
  void start() override {}
  [[nodiscard]] Observation observeCanCheckForUpdates(std::function<void(bool)> handler) override;
  void checkForUpdates() override {}
};

}  // namespace vantry
