#pragma once

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include "Vantrykey/OneShot.hpp"
#include "Vantrykey/VantryModel.hpp"

namespace vantry {

// Runs the main loop until every queued operation of the model, and every load that a change
// notification brings, has run.
inline void drainModel(VantryModel& model) {
  const auto awaitShot = [](OneShot<bool> shot) -> QCoro::Task<bool> { co_return co_await shot; };
  for (int round = 0; round < 4; ++round) {
    QCoreApplication::processEvents();
    OneShot<bool> drained;
    model.enqueue([drained]() -> QCoro::Task<> {
      drained.fulfil(true);
      co_return;
    });
    QCoro::waitFor(awaitShot(drained));
  }
}

}  // namespace vantry
