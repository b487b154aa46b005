/*
 * Turns each log line into four journal fields and submits them as one entry.
 */
#include "Platform/Log/JournalLogSink.hpp"

#include <sys/syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <string>

#include "Platform/Log/LogText.hpp"

namespace vantry {

// False when the socket is missing or this process may not write to it.
bool JournalLogSink::isAvailable() { return access("/run/systemd/journal/socket", W_OK) == 0; }

void JournalLogSink::write(LogLevel level, std::string_view subsystem, std::string_view category,
                           std::string_view message) {
  // The journal keeps a message's line breaks, and shows what follows one as a line of its own.
  const std::string messageField = "MESSAGE=" + oneLogLine(message);
  // An error gives PRIORITY=3, any other level PRIORITY=5.
  const std::string priorityField =
      "PRIORITY=" + std::to_string(level == LogLevel::error ? LOG_ERR : LOG_NOTICE);
  const std::string subsystemField = "SUBSYSTEM=" + std::string(subsystem);
  const std::string categoryField = "CATEGORY=" + std::string(category);
  // These entries point into the strings above without copying, so the strings must live until the
  // send returns. The cast is needed because iovec takes a non-const pointer.
  const iovec fields[] = {
      {const_cast<char*>(messageField.data()), messageField.size()},
      {const_cast<char*>(priorityField.data()), priorityField.size()},
      {const_cast<char*>(subsystemField.data()), subsystemField.size()},
      {const_cast<char*>(categoryField.data()), categoryField.size()},
  };
  sd_journal_sendv(fields, 4);
}

}  // namespace vantry
