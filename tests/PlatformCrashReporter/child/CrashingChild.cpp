// Starts the crash reporter with its crash handler, then crashes: "segv" writes through a null
// pointer, "abort" aborts. Usage: CrashingChild <cache directory> segv|abort
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Platform/CrashReporter/CrashReporter.hpp"

namespace {

// Left alone by the sanitizers, so that the fault reaches the crash handler.
[[gnu::noinline, gnu::no_sanitize("address", "undefined")]] void writeThroughNull(
    volatile int* target) {
  *target = 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto options = std::make_shared<vantry::CrashReporterOptions>();
  // Nothing is pending in a fresh directory, so this address is never contacted.
  options->dsn = "https://key@127.0.0.1:9/1";
  options->cacheDirectoryPath = argv[1];
  auto reporter = vantry::CrashReporter::start(options);
  if (std::strcmp(argv[2], "segv") == 0) writeThroughNull(nullptr);
  if (std::strcmp(argv[2], "abort") == 0) std::abort();
  return 3;
}
