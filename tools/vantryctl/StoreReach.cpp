/*
 * Judges whether anyone but root could alter the filter's store. storeReachCheck takes the status
 * of the directory and of the configuration file in it, passes each to reachOf, and turns the
 * first reason found into a warning; with none found the check is ok.
 */
#include "tools/vantryctl/StoreReach.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "Platform/ContentFilter/ConfigurationFile.hpp"

namespace vantry {

namespace {

std::string userName(uid_t uid) {
  const auto* entry = ::getpwuid(uid);
  return entry ? fmt::format("{} ({})", entry->pw_name, uid) : fmt::format("uid {}", uid);
}

// What lets someone other than root change the file or replace it in its directory; nothing
// when nobody can.
std::optional<std::string> reachOf(const std::filesystem::path& path, const struct stat& status) {
  // Ownership comes before the mode, since an owner can chmod the file whatever its bits say now.
  if (status.st_uid != 0) {
    return fmt::format("{} is owned by {}", path.string(), userName(status.st_uid));
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // The mask drops the file type bits: a regular file's 0100664 prints as 664.
    return fmt::format("{} is writable by others than root (mode {:o})", path.string(),
                       status.st_mode & 07777);
  }
  return std::nullopt;
}

}  // namespace

Check storeReachCheck(const std::filesystem::path& storeDirectory) {
  const std::string name = "store";
  const auto file = ConfigurationFile(storeDirectory).path();
  struct stat directoryStatus {};
  struct stat fileStatus {};
  if (::stat(storeDirectory.c_str(), &directoryStatus) != 0 ||
      ::stat(file.c_str(), &fileStatus) != 0) {
    return {name, CheckLevel::warn,
            fmt::format("no store at {}: the filter was never set up for this user", file.string()),
            "start Vantrykey once, or set VANTRY_STORE_DIR"};
  }
  // The directory counts as much as the file: write access to it is enough to rename another file
  // into place.
  for (const auto& [path, status] :
       {std::pair(storeDirectory, directoryStatus), std::pair(file, fileStatus)}) {
    if (const auto reach = reachOf(path, status)) {
      return {
          name, CheckLevel::warn,
          fmt::format("{}: whoever can write it can open a locked computer by editing it", *reach),
          "install the system service, which keeps the store root's"};
    }
  }
  return {name, CheckLevel::ok,
          fmt::format("{} is root's and writable by nobody else", file.string()), ""};
}

}  // namespace vantry
