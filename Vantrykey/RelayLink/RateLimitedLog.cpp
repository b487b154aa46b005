/*
 * Both ways in pass through admit(), which settles a finished window through flush() before it
 * decides about the new line.
 */
#include "Vantrykey/RelayLink/RateLimitedLog.hpp"

#include <fmt/format.h>

namespace vantry {

bool RateLimitedLog::admit(Clock::Duration now) {
  // Must precede the restart, as flush() measures from the old windowStart_. After 8 lines in one
  // window, 3 are held and summed up here.
  flush(now);
  if (!windowStart_ || now - *windowStart_ >= window) {
    windowStart_ = now;
    written_ = 0;
  }
  if (written_ < linesPerWindow) {
    ++written_;
    return true;
  }
  ++held_;
  return false;
}

void RateLimitedLog::error(Clock::Duration now, std::string_view line) {
  if (admit(now)) {
    logger_.error(line);
  }
}

void RateLimitedLog::log(Clock::Duration now, std::string_view line) {
  if (admit(now)) {
    logger_.log(line);
  }
}

void RateLimitedLog::flush(Clock::Duration now) {
  // held_ grows only once windowStart_ is set, so testing it first keeps an empty optional from
  // being read.
  if (held_ == 0 || now - *windowStart_ < window) {
    return;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(window).count();
  logger_.error(fmt::format("ignored or refused {} more messages within {} s without logging each",
                            held_, seconds));
  held_ = 0;
}

}  // namespace vantry
