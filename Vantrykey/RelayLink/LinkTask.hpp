#pragma once

#include <memory>
#include <optional>
#include <string>

#include "VantryCore/Identifiers.hpp"
#include "Vantrykey/RelayLink/RelayLink.hpp"

// What the files of the relay link share about its tasks; included by those files only.
namespace vantry {

// Counts one running task of the link for as long as the task holds it.
class RelayLink::TaskGuard {
 public:
  explicit TaskGuard(std::shared_ptr<std::size_t> count) : count_(std::move(count)) { ++*count_; }
  TaskGuard(TaskGuard&& other) noexcept : count_(std::move(other.count_)) {}
  TaskGuard(const TaskGuard&) = delete;
  TaskGuard& operator=(const TaskGuard&) = delete;
  TaskGuard& operator=(TaskGuard&&) = delete;
  ~TaskGuard() {
    if (count_) {
      --*count_;
    }
  }

 private:
  std::shared_ptr<std::size_t> count_;
};

namespace relaylink {

// The close code of a socket the link gives up.
inline constexpr int goingAway = 1001;

// The link a task belongs to, or none once it is gone.
inline RelayLink* alive(const std::weak_ptr<RelayLink*>& weak) {
  const auto anchor = weak.lock();
  return anchor ? *anchor : nullptr;
}

// The first 8 characters of the challenge's text, for the log.
inline std::string shortText(const std::optional<Challenge>& challenge) {
  return challenge ? challenge->base64URL().substr(0, 8) : "null";
}

}  // namespace relaylink
}  // namespace vantry
