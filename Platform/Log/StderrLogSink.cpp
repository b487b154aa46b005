#include "Platform/Log/StderrLogSink.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "Platform/Log/LogText.hpp"

namespace vantry {

void StderrLogSink::write(LogLevel level, std::string_view subsystem, std::string_view category,
                          std::string_view message) {
  // A line break inside a message would split one entry into two lines.
  std::string line = oneLogLine(fmt::format("{} {}: {}{}", subsystem, category,
                                            level == LogLevel::error ? "error: " : "", message));
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written <= 0) {
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace vantry
