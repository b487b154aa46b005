// A crash file is read at the next start from the crash reporter's cache directory, where a crash
// may have left it cut short and where any process of the user may write. Reading must never
// crash, and a report it gives must make the JSON body that the reporter sends.
#include <cstdint>
#include <string_view>

#include "Platform/CrashReporter/CrashFile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view contents(reinterpret_cast<const char*>(data), size);
  if (const auto report = vantry::readCrashFile(contents)) {
    (void)report->toJSON().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return 0;
}
