#pragma once

#include "Platform/Log/LogSink.hpp"

namespace vantry {

// Writes each entry as one line to standard error: "subsystem category: message", with
// "error: " before the message at error level. One write per line, so that lines of
// concurrent threads never interleave.
class StderrLogSink final : public LogSink {
 public:
  void write(LogLevel level, std::string_view subsystem, std::string_view category,
             std::string_view message) override;
};

}  // namespace vantry
