#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "Platform/Log/Logger.hpp"
#include "Vantrykey/Clock.hpp"

namespace vantry {

// Keeps the lines about what the relay link turned away few: frames it ignored and requests it
// refused. The first ones of each minute are written, the rest only counted and summed up in
// one line once that minute is over, so that a relay or a peer that floods them cannot fill the
// log.
class RateLimitedLog {
 public:
  static constexpr std::int64_t linesPerWindow = 5;
  static constexpr Clock::Duration window = std::chrono::minutes(1);

  explicit RateLimitedLog(const Logger& logger) : logger_(logger) {}

  // Something was turned away at this time: writes its line (as an error or an ordinary line),
  // or counts it.
  void error(Clock::Duration now, std::string_view line);
  void log(Clock::Duration now, std::string_view line);
  // Writes the summary of the held-back lines once their minute is over.
  void flush(Clock::Duration now);

 private:
  // Whether the line may be written now; counts it where not.
  bool admit(Clock::Duration now);

  const Logger& logger_;
  std::optional<Clock::Duration> windowStart_;
  std::int64_t written_ = 0;
  std::int64_t held_ = 0;
};

}  // namespace vantry
