/*
 * Lets a test check what was logged: writers append under one mutex and readers get copies made
 * under the same mutex, so a test can look while other threads still log.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "Platform/Log/LogSink.hpp"

namespace vantry {

// Compares by all four fields, so a test can check whole entries with ==.
struct LogEntry {
  LogLevel level;
  std::string subsystem;
  std::string category;
  std::string message;
  bool operator==(const LogEntry&) const = default;
};

// Keeps every entry in memory, in the order written, for tests.
class RecordingLogSink final : public LogSink {
 public:
  void write(LogLevel level, std::string_view subsystem, std::string_view category,
             std::string_view message) override {
    std::lock_guard lock(mutex_);
    // The views need only last for this call, so their text is copied into strings the entry owns.
    entries_.push_back(
        {level, std::string(subsystem), std::string(category), std::string(message)});
  }

  std::vector<LogEntry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // The messages of one category, in order.
  std::vector<std::string> messages(std::string_view category) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& entry : entries_) {
      if (entry.category == category) {
        found.push_back(entry.message);
      }
    }
    return found;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogEntry> entries_;  // guarded by mutex_
};

}  // namespace vantry
