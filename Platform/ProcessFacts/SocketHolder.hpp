#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vantry {

// Finds which process holds a socket, by the socket's inode, in the processes' descriptor
// folders (/proc/PID/fd, or the same under another proc root). Only processes whose descriptors
// we may read are found.
class SocketHolder {
 public:
  explicit SocketHolder(std::string procRoot = "/proc") : procRoot_(std::move(procRoot)) {}

  // The first of all processes that holds the socket: reads every process's descriptors, so it
  // costs milliseconds on a busy machine.
  std::optional<std::int32_t> anyProcess(std::uint64_t inode) const;
  // The first of `pids` that holds the socket.
  std::optional<std::int32_t> among(std::span<const std::int32_t> pids, std::uint64_t inode) const;

 private:
  std::string procRoot_;
};

}  // namespace vantry
