#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <utility>

#include "Platform/Posix/UniqueFd.hpp"

namespace vantry {

// A pipe that carries one direction of a connection from socket to socket inside the kernel
// (splice(2)), so that its bytes are never copied to and from this process. Both sockets must
// be non-blocking; so are the pipe's ends. A pipe given up empty is kept for the thread's next
// one, since making a pipe costs about as much as the rest of a short connection's work.
class SplicePipe {
 public:
  // Nothing when no pipe can be had (out of descriptors).
  static std::optional<SplicePipe> make();
  SplicePipe(SplicePipe&& other) noexcept = default;
  SplicePipe& operator=(SplicePipe&& other) noexcept;
  SplicePipe(const SplicePipe&) = delete;
  ~SplicePipe();

  // What one step gave: bytes moved, 0 at the end of the source, or -1 with errno (EAGAIN when
  // the socket has nothing to give or no room to take).
  ssize_t fill(int fromSocket);
  ssize_t drain(int toSocket);
  // Bytes taken from the source and not yet given to the destination.
  std::size_t held() const { return held_; }

 private:
  SplicePipe(UniqueFd readEnd, UniqueFd writeEnd)
      : readEnd_(std::move(readEnd)), writeEnd_(std::move(writeEnd)) {}

  UniqueFd readEnd_;
  UniqueFd writeEnd_;
  std::size_t held_ = 0;
};

}  // namespace vantry
