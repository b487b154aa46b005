/*
 * Binds a subsystem and a category to a shared sink, so that callers pass only the message. Its
 * methods change nothing in the logger, which leaves the handling of concurrent calls to the sink.
 */
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "Platform/Log/LogSink.hpp"

namespace vantry {

// A logger for one subsystem and category of the system's log.
class Logger {
 public:
  // The sink must not be null: log() and error() use it unchecked.
  Logger(std::string subsystem, std::string category,
         std::shared_ptr<LogSink> sink = systemLogSink())
      : subsystem_(std::move(subsystem)), category_(std::move(category)), sink_(std::move(sink)) {}

  void log(std::string_view message) const {
    sink_->write(LogLevel::defaultLevel, subsystem_, category_, message);
  }
  void error(std::string_view message) const {
    sink_->write(LogLevel::error, subsystem_, category_, message);
  }

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

 private:
  std::string subsystem_;
  std::string category_;
  std::shared_ptr<LogSink> sink_;
};

}  // namespace vantry
