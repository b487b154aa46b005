// The filter names a flow's program from its files under /proc: the cgroup file, whose path any
// user names under their own session, and the stat file, whose command name any program sets.
// Read through the same files as the filter reads them (under a /proc of its own), whatever they
// hold, the readers must never crash; an application they name has an id.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/ProcessFacts/DesktopApplicationRegistry.hpp"
#include "Platform/ProcessFacts/ProcProcessInformation.hpp"
#include "fuzz/ScratchDirectory.hpp"

namespace {

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// A /proc of one process.
const std::filesystem::path& procRoot() {
  static const auto root = [] {
    auto made = vantry::fuzz::scratchDirectory("ProcFiles_fuzz");
    std::filesystem::create_directories(made / "1");
    return made;
  }();
  return root;
}

void write(const std::filesystem::path& file, const std::uint8_t* data, std::size_t size) {
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  write(procRoot() / "1" / "cgroup", data, size);
  write(procRoot() / "1" / "stat", data, size);
  const auto application = vantry::DesktopApplicationRegistry(procRoot()).runningApplication(1);
  require(!application ||
          (application->bundleIdentifier && !application->bundleIdentifier->empty()));
  (void)vantry::ProcProcessInformation(procRoot()).bsdInfo(1);
  return 0;
}
