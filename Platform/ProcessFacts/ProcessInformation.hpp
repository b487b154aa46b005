#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vantry {

// The system's record of a process, as far as finding its parent needs.
struct BSDProcessInfo {
  std::int32_t pid = 0;
  std::int32_t parentPid = 0;
  bool operator==(const BSDProcessInfo&) const = default;
};

// What the system tells about a process by its identifier. Calls may come from many threads.
class ProcessInformation {
 public:
  static constexpr std::size_t maximumPathBytes = 4096;

  virtual ~ProcessInformation() = default;

  // The absolute path of the process's executable as raw bytes (not necessarily UTF-8), at most
  // `maximumPathBytes` of them; nothing when the process is gone or hidden from us.
  virtual std::optional<std::string> executablePath(std::int32_t pid) const = 0;
  // Nothing when the process is gone or hidden from us.
  virtual std::optional<BSDProcessInfo> bsdInfo(std::int32_t pid) const = 0;
};

}  // namespace vantry
