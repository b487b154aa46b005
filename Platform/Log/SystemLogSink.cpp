#include "Platform/Log/JournalLogSink.hpp"
#include "Platform/Log/StderrLogSink.hpp"

namespace vantry {

std::shared_ptr<LogSink> systemLogSink() {
  static const std::shared_ptr<LogSink> sink =
      JournalLogSink::isAvailable() ? std::shared_ptr<LogSink>(std::make_shared<JournalLogSink>())
                                    : std::make_shared<StderrLogSink>();
  return sink;
}

}  // namespace vantry
