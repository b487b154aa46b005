/*
 * Finds a socket's holder by comparing the link text of open descriptors with the socket's own.
 * Both searches end in the same loop, which takes the pids in the order given and stops at the
 * first match. A process that has exited or whose folder cannot be opened counts as not holding
 * the socket.
 */
#include "Platform/ProcessFacts/SocketHolder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>

#include "Platform/Posix/UniqueFd.hpp"
#include "Platform/ProcessFacts/ProcessIds.hpp"

namespace vantry {
namespace {

// Whether one of the descriptors in procDirectory/PID/fd links to `socketLink`.
bool holds(int procDirectory, std::int32_t pid, std::string_view socketLink) {
  UniqueFd fdDirectory(::openat(procDirectory, fmt::format("{}/fd", pid).c_str(),
                                O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fdDirectory) {
    return false;
  }
  // The descriptor is lent, not released, so that UniqueFd still closes it if fdopendir fails.
  DIR* descriptors = ::fdopendir(fdDirectory.get());
  if (descriptors == nullptr) {
    return false;
  }
  // The folder's stream owns the descriptor from here on.
  static_cast<void>(fdDirectory.release());
  bool found = false;
  // The longest socket link is 29 bytes (8 for "socket:[", up to 20 digits, and "]"), so a longer
  // target cut off at 64 cannot match.
  std::array<char, 64> link;
  while (const dirent* entry = ::readdir(descriptors)) {
    const ssize_t length =
        ::readlinkat(::dirfd(descriptors), entry->d_name, link.data(), link.size());
    // Entries that are not links, "." and "..", fail in readlinkat and are skipped here.
    if (length > 0 &&
        std::string_view(link.data(), static_cast<std::size_t>(length)) == socketLink) {
      found = true;
      break;
    }
  }
  ::closedir(descriptors);
  return found;
}

}  // namespace

std::optional<std::int32_t> SocketHolder::anyProcess(std::uint64_t inode) const {
  return among(processIds(procRoot_), inode);
}

std::optional<std::int32_t> SocketHolder::among(std::span<const std::int32_t> pids,
                                                std::uint64_t inode) const {
  const UniqueFd procDirectory(::open(procRoot_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!procDirectory) {
    return std::nullopt;
  }
  const auto socketLink = fmt::format("socket:[{}]", inode);
  for (const std::int32_t pid : pids) {
    if (holds(procDirectory.get(), pid, socketLink)) {
      return pid;
    }
  }
  return std::nullopt;
}

}  // namespace vantry
