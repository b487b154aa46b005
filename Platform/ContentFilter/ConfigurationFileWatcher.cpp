#include "Platform/ContentFilter/ConfigurationFileWatcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/ContentFilter/ConfigurationFile.hpp"

namespace vantry {
namespace {

// Creation and single writes are left out, so a file is reported once its writer closes it or it
// is renamed into place, not while it is being filled.
constexpr std::uint32_t fileEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM;
constexpr std::uint32_t directoryGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;

}  // namespace

ConfigurationFileWatcher::ConfigurationFileWatcher(std::filesystem::path directory,
                                                   std::function<void()> changed)
    : directory_(std::move(directory)), changed_(std::move(changed)) {
  inotifyFd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  stopFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!inotifyFd_ || !stopFd_ || !addWatch()) {
    inotifyFd_.reset();
    return;
  }
  thread_ = std::thread([this] { run(); });
}

ConfigurationFileWatcher::~ConfigurationFileWatcher() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(stopFd_.get(), &one, sizeof one);
    thread_.join();
  }
}

bool ConfigurationFileWatcher::addWatch() {
  return !ConfigurationFile(directory_).makeDirectory() &&
         ::inotify_add_watch(inotifyFd_.get(), directory_.c_str(),
                             fileEvents | IN_DELETE_SELF | IN_MOVE_SELF) >= 0;
}

void ConfigurationFileWatcher::run() {
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  pollfd waits[] = {{inotifyFd_.get(), POLLIN, 0}, {stopFd_.get(), POLLIN, 0}};
  while (true) {
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (waits[1].revents != 0) {
      return;
    }
    bool changed = false;
    bool rewatch = false;
    while (true) {
      const ssize_t length = ::read(inotifyFd_.get(), buffer, sizeof buffer);
      if (length <= 0) {
        break;
      }
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if ((event->mask & directoryGone) != 0) {
          // The directory itself went away, and with it the file.
          changed = true;
          if ((event->mask & IN_MOVE_SELF) != 0) {
            // The watch would follow the directory to its new name; drop it (which reports
            // IN_IGNORED) and watch the path again.
            ::inotify_rm_watch(inotifyFd_.get(), event->wd);
          }
          rewatch = rewatch || (event->mask & IN_IGNORED) != 0;
        } else if ((event->mask & IN_Q_OVERFLOW) != 0) {
          changed = true;
        } else if (event->len > 0 && std::strcmp(event->name, ConfigurationFile::fileName) == 0) {
          changed = true;
        }
      }
    }
    if (rewatch) {
      addWatch();
    }
    if (changed) {
      changed_();
    }
  }
}

}  // namespace vantry
