#pragma once

#include <functional>
#include <vector>

#include "Platform/ContentFilter/Observation.hpp"
#include "Vantrykey/Updater.hpp"

namespace vantry {

// A software updater whose cycle the test plays: it flips the can-check flag, offers an update
// for installation on quit, and ends cycles with any error.
class FakeUpdater final : public Updater {
 public:
  UpdaterDelegate* delegate = nullptr;
  int userChecks = 0;
  int installs = 0;  // how often an offered installation action ran
  bool started = false;

  void setDelegate(UpdaterDelegate* d) override { delegate = d; }
  void start() override { started = true; }
  [[nodiscard]] Observation observeCanCheckForUpdates(std::function<void(bool)> handler) override {
    handler(canCheck_);
    auto observation = std::make_shared<vantry::Observation>(canCheckObservers_.observe(handler));
    return observation;
  }
  void checkForUpdates() override { ++userChecks; }

  void setCanCheck(bool canCheck) {
    canCheck_ = canCheck;
    canCheckObservers_.notify(canCheck);
  }
  // The updater would install a downloaded update on quit; gives the delegate's answer.
  bool offerInstallOnQuit() {
    return delegate->willInstallUpdateOnQuit([this] { ++installs; });
  }
  void finishCycle(std::optional<UpdateError> error) { delegate->didFinishUpdateCycle(error); }

 private:
  bool canCheck_ = true;
  ObserverList<bool> canCheckObservers_;
};

}  // namespace vantry
