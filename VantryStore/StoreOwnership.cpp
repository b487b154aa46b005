/*
 * Judges by owner, kind and mode bits whether a directory and the files named with it can be
 * written by others than the given owner. The answer is a text for the log or none; the first
 * objection ends the search.
 */
#include "VantryStore/StoreOwnership.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace vantry {
namespace {

std::optional<std::string> distrust(const std::filesystem::path& path, bool isDirectory,
                                    uid_t owner) {
  struct stat facts {};
  // The directory through a link as the service uses it; a file never (the store reads none).
  const int found = isDirectory ? ::stat(path.c_str(), &facts) : ::lstat(path.c_str(), &facts);
  if (found != 0) {
    // A path that does not exist is no objection, as before the first save. Any other failure is
    // one, since nothing can then be said about the path.
    return errno == ENOENT ? std::nullopt
                           : std::optional(fmt::format("{} cannot be inspected: {}", path.string(),
                                                       std::strerror(errno)));
  }
  const bool rightKind = isDirectory ? S_ISDIR(facts.st_mode) : S_ISREG(facts.st_mode);
  const auto mode = facts.st_mode & 07777;
  // Mode 0644 passes, as 0644 & 0022 is 0; mode 0664 leaves 0020 and is refused.
  if (rightKind && facts.st_uid == owner && (mode & (S_IWGRP | S_IWOTH)) == 0) {
    return std::nullopt;
  }
  // The kind is reported first, since the chown and chmod advised below would not mend it.
  if (!rightKind) {
    return fmt::format("{} is not a {}", path.string(), isDirectory ? "directory" : "regular file");
  }
  return fmt::format(
      "{} is owned by uid {} with mode {:04o}, but must be uid {}'s and writable by nobody else "
      "(fix: chown {} {} && chmod go-w {})",
      path.string(), facts.st_uid, mode, owner, owner, path.string(), path.string());
}

}  // namespace

std::optional<std::string> storeDistrust(const std::filesystem::path& directory,
                                         std::initializer_list<std::filesystem::path> files,
                                         uid_t owner) {
  // In a directory that others may write, files can be replaced whatever their own modes say, so
  // it is checked first.
  if (auto reason = distrust(directory, true, owner)) {
    return reason;
  }
  for (const auto& file : files) {
    if (auto reason = distrust(file, false, owner)) {
      return reason;
    }
  }
  return std::nullopt;
}

}  // namespace vantry
