#include "Platform/ProxyFlowSource/SplicePipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace vantry {

namespace {

// As much as a pipe holds by default; a step never takes more than the pipe has room for.
constexpr std::size_t stepBytes = 65536;

}  // namespace

std::optional<SplicePipe> SplicePipe::make() {
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  return SplicePipe(ends[0], ends[1]);
}

SplicePipe::SplicePipe(SplicePipe&& other) noexcept
    : readEnd_(std::exchange(other.readEnd_, -1)),
      writeEnd_(std::exchange(other.writeEnd_, -1)),
      held_(std::exchange(other.held_, 0)) {}

SplicePipe& SplicePipe::operator=(SplicePipe&& other) noexcept {
  std::swap(readEnd_, other.readEnd_);
  std::swap(writeEnd_, other.writeEnd_);
  std::swap(held_, other.held_);
  return *this;
}

SplicePipe::~SplicePipe() {
  if (readEnd_ >= 0) {
    ::close(readEnd_);
    ::close(writeEnd_);
  }
}

ssize_t SplicePipe::fill(int fromSocket) {
  const ssize_t moved = ::splice(fromSocket, nullptr, writeEnd_, nullptr, stepBytes - held_,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (moved > 0) {
    held_ += static_cast<std::size_t>(moved);
  }
  return moved;
}

ssize_t SplicePipe::drain(int toSocket) {
  const ssize_t moved = ::splice(readEnd_, nullptr, toSocket, nullptr, held_,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (moved > 0) {
    held_ -= static_cast<std::size_t>(moved);
  }
  return moved;
}

}  // namespace vantry
