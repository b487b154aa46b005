#include "Platform/ProxyFlowSource/SplicePipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace vantry {

namespace {

// As much as a pipe holds by default; a step never takes more than the pipe has room for.
constexpr std::size_t stepBytes = 65536;
constexpr std::size_t keptPipes = 4;  // for each thread: a few spare descriptors, not hundreds

struct Ends {
  UniqueFd read;
  UniqueFd write;
};

// Set when the thread's kept pipes are gone, as it ends: a pipe given up after that is closed.
thread_local bool keptPipesGone = false;

// Empty pipes kept for reuse by the thread that gave them up.
class KeptPipes {
 public:
  KeptPipes() { kept_.reserve(keptPipes); }
  KeptPipes(const KeptPipes&) = delete;
  KeptPipes& operator=(const KeptPipes&) = delete;
  ~KeptPipes() { keptPipesGone = true; }
  std::optional<Ends> take() {
    if (kept_.empty()) {
      return std::nullopt;
    }
    Ends ends = std::move(kept_.back());
    kept_.pop_back();
    return ends;
  }
  // A pipe not kept closes as `ends` goes.
  void keep(Ends ends) {
    if (kept_.size() < keptPipes) {
      kept_.push_back(std::move(ends));
    }
  }

 private:
  std::vector<Ends> kept_;
};

KeptPipes* keptPipesOfThisThread() {
  if (keptPipesGone) {
    return nullptr;
  }
  thread_local KeptPipes kept;
  return &kept;
}

}  // namespace

std::optional<SplicePipe> SplicePipe::make() {
  auto* kept = keptPipesOfThisThread();
  if (auto ends = kept ? kept->take() : std::nullopt) {
    return SplicePipe(std::move(ends->read), std::move(ends->write));
  }
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  return SplicePipe(UniqueFd(ends[0]), UniqueFd(ends[1]));
}

SplicePipe& SplicePipe::operator=(SplicePipe&& other) noexcept {
  std::swap(readEnd_, other.readEnd_);
  std::swap(writeEnd_, other.writeEnd_);
  std::swap(held_, other.held_);
  return *this;
}

SplicePipe::~SplicePipe() {
  // A pipe still holding bytes would hand them to its next user: it closes with this.
  auto* kept = readEnd_ && held_ == 0 ? keptPipesOfThisThread() : nullptr;
  if (kept != nullptr) {
    kept->keep({std::move(readEnd_), std::move(writeEnd_)});
  }
}

ssize_t SplicePipe::fill(int fromSocket) {
  const ssize_t moved = ::splice(fromSocket, nullptr, writeEnd_.get(), nullptr, stepBytes - held_,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (moved > 0) {
    held_ += static_cast<std::size_t>(moved);
  }
  return moved;
}

ssize_t SplicePipe::drain(int toSocket) {
  const ssize_t moved = ::splice(readEnd_.get(), nullptr, toSocket, nullptr, held_,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (moved > 0) {
    held_ -= static_cast<std::size_t>(moved);
  }
  return moved;
}

}  // namespace vantry
