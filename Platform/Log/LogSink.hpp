#pragma once

#include <memory>
#include <string_view>

namespace vantry {

enum class LogLevel { defaultLevel, error };

// Where log lines go. Sinks are called from many threads at once.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(LogLevel level, std::string_view subsystem, std::string_view category,
                     std::string_view message) = 0;
};

// The system's log: the systemd journal when it runs here, else standard error; standard error
// also when the environment sets VANTRY_LOG=stderr. Chosen once per process.
std::shared_ptr<LogSink> systemLogSink();

}  // namespace vantry
