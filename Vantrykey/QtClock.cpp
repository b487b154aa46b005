/*
 * Measures time from the clock's construction; a sleep yields true when its timer fires and false
 * when a stop ends it.
 */
#include "Vantrykey/QtClock.hpp"

#include <QTimer>

#include "Vantrykey/OneShot.hpp"

namespace vantry {

QtClock::QtClock() { start_.start(); }

Clock::Duration QtClock::now() const { return Duration(start_.elapsed()); }

QCoro::Task<bool> QtClock::sleep(Duration duration, std::stop_token stop) {
  if (stop.stop_requested()) {
    co_return false;
  }
  OneShot<bool> woken;
  QTimer timer;
  timer.setSingleShot(true);
  timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer, &QTimer::timeout, [woken] { woken.fulfil(true); });
  timer.start(duration);
  // A stop requested since the check above runs this callback at once, inside its constructor.
  std::stop_callback onStop(stop, [woken] { woken.fulfil(false); });
  co_return co_await woken;
}

}  // namespace vantry
