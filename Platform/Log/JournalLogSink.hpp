#pragma once

#include "Platform/Log/LogSink.hpp"

namespace vantry {

// Writes each line to the systemd journal, with the subsystem and category as the fields
// SUBSYSTEM and CATEGORY; default level is notice, error level is err.
class JournalLogSink final : public LogSink {
 public:
  // Whether a journal listens on this machine.
  static bool isAvailable();

  void write(LogLevel level, std::string_view subsystem, std::string_view category,
             std::string_view message) override;
};

}  // namespace vantry
