#pragma once

#include <filesystem>
#include <functional>
#include <thread>

#include "Platform/Posix/UniqueFd.hpp"

namespace vantry {

// Calls `changed` on a thread of its own each time the configuration file in a store directory
// is replaced, rewritten or removed, by this process or any other. Makes the directory when it
// is missing, as a save does, since a directory that does not exist cannot be watched.
class ConfigurationFileWatcher {
 public:
  ConfigurationFileWatcher(std::filesystem::path directory, std::function<void()> changed);
  ConfigurationFileWatcher(const ConfigurationFileWatcher&) = delete;
  ConfigurationFileWatcher& operator=(const ConfigurationFileWatcher&) = delete;
  // Returns once the watching thread has ended; `changed` is not called afterwards.
  ~ConfigurationFileWatcher();

  // False when the directory could not be made or watched; nothing is then reported.
  bool isWatching() const { return inotifyFd_.isValid(); }

 private:
  void run();
  bool addWatch();

  std::filesystem::path directory_;
  std::function<void()> changed_;
  UniqueFd inotifyFd_;
  UniqueFd stopFd_;
  std::thread thread_;
};

}  // namespace vantry
