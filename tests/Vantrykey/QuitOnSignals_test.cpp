#include "Vantrykey/QuitOnSignals.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <csignal>

namespace vantry {
namespace {

// A signal that arrives while the loop runs ends the loop through quit(); a second one before the
// loop has looked is folded into the same quit.
TEST(QuitOnSignals, ASignalQuitsTheMainLoop) {
  QuitOnSignals quit({SIGUSR2});
  bool timedOut = false;
  QTimer::singleShot(0, [] {
    std::raise(SIGUSR2);
    std::raise(SIGUSR2);
  });
  QTimer::singleShot(5000, [&] {
    timedOut = true;
    QCoreApplication::exit(1);
  });
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_FALSE(timedOut);
}

TEST(QuitOnSignals, GivesTheSignalBackItsDefaultWhenDestroyed) {
  { QuitOnSignals quit({SIGUSR2}); }
  struct sigaction current {};
  ::sigaction(SIGUSR2, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace vantry
