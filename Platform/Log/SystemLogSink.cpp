#include <cstdlib>
#include <string_view>

#include "Platform/Log/JournalLogSink.hpp"
#include "Platform/Log/StderrLogSink.hpp"

namespace vantry {
namespace {

// VANTRY_LOG=stderr sends the lines to standard error even where a journal runs, so that a
// program started by hand or by a test shows its log to whoever started it.
bool stderrRequested() {
  const char* choice = std::getenv("VANTRY_LOG");
  return choice != nullptr && std::string_view(choice) == "stderr";
}

}  // namespace

std::shared_ptr<LogSink> systemLogSink() {
  static const std::shared_ptr<LogSink> sink =
      !stderrRequested() && JournalLogSink::isAvailable()
          ? std::shared_ptr<LogSink>(std::make_shared<JournalLogSink>())
          : std::make_shared<StderrLogSink>();
  return sink;
}

}  // namespace vantry
