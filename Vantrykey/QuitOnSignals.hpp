#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <initializer_list>
#include <memory>
#include <vector>

#include "Platform/Posix/UniqueFd.hpp"

namespace vantry {

// Turns the termination signals (SIGTERM from a session's end or `kill`, SIGINT from Ctrl-C,
// SIGHUP from a closed terminal) into an orderly QCoreApplication::quit(), so that everything the
// application owns is destroyed on the main thread: above all the filter it runs as a child, which
// would otherwise live on and keep its port. The handler itself only writes a byte to a socket
// pair, the one thing a signal handler may safely do; the notifier reads it on the main loop.
class QuitOnSignals : public QObject {
 public:
  explicit QuitOnSignals(std::initializer_list<int> handled);
  ~QuitOnSignals() override;

 private:
  std::vector<int> signals_;
  UniqueFd handlerEnd_;  // written by the handler
  UniqueFd loopEnd_;     // read by the main loop
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace vantry
