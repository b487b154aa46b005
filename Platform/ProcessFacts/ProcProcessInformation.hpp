#pragma once

#include <string>

#include "Platform/ProcessFacts/ProcessInformation.hpp"

namespace vantry {

// Reads /proc/PID/exe and /proc/PID/stat (or the same files under another proc root).
class ProcProcessInformation final : public ProcessInformation {
 public:
  explicit ProcProcessInformation(std::string procRoot = "/proc")
      : procRoot_(std::move(procRoot)) {}

  std::optional<std::string> executablePath(std::int32_t pid) const override;
  std::optional<BSDProcessInfo> bsdInfo(std::int32_t pid) const override;

 private:
  std::string procRoot_;
};

}  // namespace vantry
