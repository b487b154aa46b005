#include "Vantrykey/QuitOnSignals.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cerrno>
#include <csignal>

namespace vantry {
namespace {

int wakeSockets[2] = {-1, -1};  // [0] written by the handler, [1] read by the main loop

void onSignal(int) {
  const int saved = errno;
  const char byte = 1;
  // A full socket already holds a pending quit; nothing is lost by dropping this one.
  [[maybe_unused]] const auto written = ::write(wakeSockets[0], &byte, 1);
  errno = saved;
}

}  // namespace

QuitOnSignals::QuitOnSignals(std::initializer_list<int> handled) : signals_(handled) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, wakeSockets) != 0) {
    return;  // without the pair the signals keep their default action, which still ends us
  }
  notifier_ = std::make_unique<QSocketNotifier>(wakeSockets[1], QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [] {
    char buffer[16];
    while (::read(wakeSockets[1], buffer, sizeof buffer) > 0) {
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
  ::close(wakeSockets[0]);
  ::close(wakeSockets[1]);
  wakeSockets[0] = wakeSockets[1] = -1;
}

}  // namespace vantry
