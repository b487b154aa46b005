/*
 * Logs up to five lines per window and counts the rest: of 8 lines in one window, 5 are written
 * and 3 are summed up later.
 */
#include "Vantrykey/RelayLinkIgnoredFrameLog.hpp"

#include <fmt/format.h>

namespace vantry {

void IgnoredFrameLog::write(Clock::Duration now, std::string_view line) {
  // Comes before the window restarts, so the old count is reported ahead of the new line.
  flush(now);
  if (!windowStart_ || now - *windowStart_ >= window) {
    windowStart_ = now;
    written_ = 0;
  }
  if (written_ < linesPerWindow) {
    ++written_;
    logger_.error(line);
  } else {
    ++held_;
  }
}

void IgnoredFrameLog::flush(Clock::Duration now) {
  // A held_ above zero means write() has set windowStart_, so it can be dereferenced.
  if (held_ == 0 || now - *windowStart_ < window) {
    return;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(window).count();
  logger_.error(
      fmt::format("ignored {} more messages within {} s without logging each", held_, seconds));
  held_ = 0;
}

}  // namespace vantry
