#pragma once

#include <filesystem>

namespace vantry {

// Installs handlers for the fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP)
// that write a crash file into directory and then let the signal end the process as it would
// have. Only the first call in a process installs anything; false when it could not.
bool installCrashHandler(const std::filesystem::path& directory);

// The name ending of complete crash files; a file still being written has another.
inline constexpr const char* crashFileExtension = ".crash";

}  // namespace vantry
