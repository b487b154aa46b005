#pragma once

#include <string>

#include "Platform/ProcessFacts/RunningApplicationRegistry.hpp"

namespace vantry {

// The desktop's running applications, as its application scopes show them: a desktop launches
// each application in a systemd unit of the user's manager named
// "app[-<launcher>]-<application id>-<random>.scope" or "app[-<launcher>]-<application id>[@<random>].service".
// Such a process is a regular application whose bundle identifier is the application id; it has
// no bundle directory. Every other process is no application.
class DesktopApplicationRegistry final : public RunningApplicationRegistry {
 public:
  explicit DesktopApplicationRegistry(std::string procRoot = "/proc")
      : procRoot_(std::move(procRoot)) {}

  std::optional<RunningApplicationFacts> runningApplication(std::int32_t pid) const override;

  // The application id in a unit name, or nothing for a unit that is not an application's.
  static std::optional<std::string> applicationID(std::string_view unit);

 private:
  std::string procRoot_;
};

}  // namespace vantry
