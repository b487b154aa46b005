#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "Platform/Log/Logger.hpp"
#include "Vantrykey/Clock.hpp"

namespace vantry {

// Keeps the error lines about frames the relay link ignored few: the first ones of each minute
// are written, the rest only counted and summed up in one line once that minute is over, so a
// relay that floods bad frames cannot fill the log.
class IgnoredFrameLog {
 public:
  static constexpr std::int64_t linesPerWindow = 5;
  static constexpr Clock::Duration window = std::chrono::minutes(1);

  explicit IgnoredFrameLog(const Logger& logger) : logger_(logger) {}

  // A frame was ignored at this time: writes its line, or counts it.
  void write(Clock::Duration now, std::string_view line);
  // Writes the summary of the held-back lines once their minute is over.
  void flush(Clock::Duration now);

 private:
  const Logger& logger_;
  std::optional<Clock::Duration> windowStart_;
  std::int64_t written_ = 0;
  std::int64_t held_ = 0;
};

}  // namespace vantry
