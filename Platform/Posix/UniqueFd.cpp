#include "Platform/Posix/UniqueFd.hpp"

#include <unistd.h>

namespace vantry {

void UniqueFd::reset(int fd) {
  const int held = std::exchange(fd_, fd);
  if (held >= 0) {
    // Linux frees the descriptor even when close fails (EINTR included): never close it again.
    ::close(held);
  }
}

}  // namespace vantry
