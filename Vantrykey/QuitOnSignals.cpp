#include "Vantrykey/QuitOnSignals.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cerrno>
#include <csignal>

namespace vantry {
namespace {

// The socket the handler writes to; -1 while no QuitOnSignals handles a signal.
int handlerSocket = -1;

void onSignal(int) {
  const int saved = errno;
  const char byte = 1;
  // A full socket already holds a pending quit; nothing is lost by dropping this one.
  [[maybe_unused]] const auto written = ::write(handlerSocket, &byte, 1);
  errno = saved;
}

}  // namespace

QuitOnSignals::QuitOnSignals(std::initializer_list<int> handled) : signals_(handled) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
    return;  // without the pair the signals keep their default action, which still ends us
  }
  handlerEnd_.reset(pair[0]);
  loopEnd_.reset(pair[1]);
  handlerSocket = handlerEnd_.get();
  notifier_ = std::make_unique<QSocketNotifier>(loopEnd_.get(), QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
    char buffer[16];
    while (::read(loopEnd_.get(), buffer, sizeof buffer) > 0) {
    }
    QCoreApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : signals_) {
    ::sigaction(signal, &action, nullptr);
  }
}

QuitOnSignals::~QuitOnSignals() {
  if (!notifier_) {
    return;
  }
  for (const int signal : signals_) {
    std::signal(signal, SIG_DFL);  // from here on a signal ends the process as it always did
  }
  notifier_.reset();
  handlerSocket = -1;
}

}  // namespace vantry
