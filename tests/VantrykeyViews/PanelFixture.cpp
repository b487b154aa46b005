#include "tests/VantrykeyViews/PanelFixture.hpp"

namespace vantry {

namespace {

QCoro::Task<bool> awaitShot(OneShot<bool> shot) { co_return co_await shot; }

}  // namespace

void PanelFixture::settle() {
  for (int round = 0; round < 4; ++round) {
    QCoreApplication::processEvents();
    OneShot<bool> drained;
    model.enqueue([drained]() -> QCoro::Task<> {
      drained.fulfil(true);
      co_return;
    });
    QCoro::waitFor(awaitShot(drained));
  }
  views.settle();
}

}  // namespace vantry
