#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vantry {

// What the desktop knows of a running application.
struct RunningApplicationFacts {
  // 0 regular (a windowed app in the dock), 1 accessory, 2 prohibited (no interface); the
  // desktop may give other numbers, which callers must expect.
  long activationPolicy = 0;
  std::optional<std::string> bundleURL;  // a file URL, percent-encoded, or nothing
  std::optional<std::string> bundleIdentifier;
  bool operator==(const RunningApplicationFacts&) const = default;
};

// The desktop's registry of running applications. Calls may come from many threads.
class RunningApplicationRegistry {
 public:
  virtual ~RunningApplicationRegistry() = default;
  // Nothing for a process that is not an application.
  virtual std::optional<RunningApplicationFacts> runningApplication(std::int32_t pid) const = 0;
};

}  // namespace vantry
