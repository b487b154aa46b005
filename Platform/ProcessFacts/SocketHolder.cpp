/*
 * Finds a socket's holder by comparing descriptor links with the text "socket:[inode]", which
 * Linux shows for an open socket. Both searches build that text once, open the proc root once and
 * let `holds` check one process at a time relative to that open directory. They stop at the first
 * match. A process that has gone, or whose descriptors may not be read, counts as not holding the
 * socket.
 */
#include "Platform/ProcessFacts/SocketHolder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace vantry {
namespace {

// The whole name must be a positive number: "123" passes, "self" and "12a" do not.
bool isPid(const char* name) {
  std::int32_t pid = 0;
  const auto length = std::strlen(name);
  const auto [end, error] = std::from_chars(name, name + length, pid);
  return error == std::errc() && end == name + length && pid > 0;
}

// Whether one of the descriptors in procDirectory/PID/fd links to `socketLink`.
bool holds(int procDirectory, const char* pid, std::string_view socketLink) {
  const int fdDirectory = ::openat(procDirectory, fmt::format("{}/fd", pid).c_str(),
                                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fdDirectory < 0) {
    return false;
  }
  DIR* descriptors = ::fdopendir(fdDirectory);
  // `fdopendir` takes over the descriptor only when it succeeds, so it is closed by hand here and
  // by `closedir` otherwise.
  if (descriptors == nullptr) {
    ::close(fdDirectory);
    return false;
  }
  bool found = false;
  // The longest socket link has 29 characters ("socket:[", 20 digits, "]"), so a link cut off at
  // 64 cannot equal it.
  std::array<char, 64> link;
  while (const dirent* entry = ::readdir(descriptors)) {
    const ssize_t length =
        ::readlinkat(::dirfd(descriptors), entry->d_name, link.data(), link.size());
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
  DIR* processes = ::opendir(procRoot_.c_str());
  if (processes == nullptr) {
    return std::nullopt;
  }
  const auto socketLink = fmt::format("socket:[{}]", inode);
  std::optional<std::int32_t> holder;
  while (const dirent* entry = ::readdir(processes)) {
    if (isPid(entry->d_name) && holds(::dirfd(processes), entry->d_name, socketLink)) {
      holder = std::atoi(entry->d_name);
      break;
    }
  }
  ::closedir(processes);
  return holder;
}

std::optional<std::int32_t> SocketHolder::among(std::span<const std::int32_t> pids,
                                                std::uint64_t inode) const {
  const int procDirectory = ::open(procRoot_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (procDirectory < 0) {
    return std::nullopt;
  }
  const auto socketLink = fmt::format("socket:[{}]", inode);
  std::optional<std::int32_t> holder;
  for (const std::int32_t pid : pids) {
    if (holds(procDirectory, std::to_string(pid).c_str(), socketLink)) {
      holder = pid;
      break;
    }
  }
  ::close(procDirectory);
  return holder;
}

}  // namespace vantry
