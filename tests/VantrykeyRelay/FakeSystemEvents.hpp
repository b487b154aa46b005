/*
 * Lets a test make network path changes and wakes happen by hand: the handlers go into observer
 * lists, and pathChanged() or wake() notifies them. Registering a handler here does not itself
 * report a path or a wake.
 */
#pragma once

#include "Vantrykey/NetworkPathMonitor.hpp"

namespace vantry {

// Network path changes and wakes that the test makes happen.
class FakeNetworkPathMonitor final : public NetworkPathMonitor {
 public:
  Observation start(std::function<void(bool)> handler) override {
    return paths_.observe(std::move(handler));
  }
  void pathChanged(bool isSatisfied) { paths_.notify(isSatisfied); }

 private:
  ObserverList<bool> paths_;
};

class FakeWakeNotifier final : public WakeNotifier {
 public:
  Observation observeWake(std::function<void()> handler) override {
    return wakes_.observe(std::move(handler));
  }
  void wake() { wakes_.notify(); }

 private:
  ObserverList<> wakes_;
};

}  // namespace vantry
