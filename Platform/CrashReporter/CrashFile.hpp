#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "Platform/CrashReporter/CrashReport.hpp"

namespace vantry {

// The report of a crash file that the crash handler left: the signal as the exception, the
// crashed thread, the frames found on its stack and the images mapped at the time. Nothing for a
// file that is not a crash file.
[[nodiscard]] std::optional<CrashReport> readCrashFile(std::string_view contents);

}  // namespace vantry
