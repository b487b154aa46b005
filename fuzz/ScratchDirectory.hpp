#pragma once

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace vantry::fuzz {

// A directory of this fuzzing process's own, in memory where the machine has /dev/shm so that
// writes are cheap. libFuzzer ends its processes without running exit handlers, so each start
// removes what processes of the same target that are gone left behind.
inline const std::filesystem::path& scratchDirectory(const std::string& target) {
  static const std::filesystem::path directory = [&] {
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                           ? "/dev/shm"
                                           : std::filesystem::temp_directory_path();
    const std::string prefix = target + "-";
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(base, ignored)) {
      const auto name = entry.path().filename().string();
      if (name.starts_with(prefix)) {
        const auto pid = std::atoi(name.c_str() + prefix.size());
        if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) {
          std::filesystem::remove_all(entry.path(), ignored);
        }
      }
    }
    auto made = base / (prefix + std::to_string(::getpid()));
    std::filesystem::create_directories(made);
    return made;
  }();
  return directory;
}

}  // namespace vantry::fuzz
