#pragma once

#include <string>

#include "Platform/ProcessFacts/RunningApplicationRegistry.hpp"

namespace vantry {

// The desktop's running applications, as this machine shows them:
// - a Flatpak application's sandbox, whose "/.flatpak-info" names the application id;
// - a snap application's scope, "snap.<name>.<app>-<random>.scope", the id being the snap's name;
// - a desktop application's unit of the user's service manager,
//   "app[-<launcher>]-<application id>-<random>.scope" or
//   "app[-<launcher>]-<application id>[@<random>].service".
// Such a process, and every process it starts, is a regular application whose bundle identifier
// is that id; it has no bundle directory. Every other process is no application.
class DesktopApplicationRegistry final : public RunningApplicationRegistry {
 public:
  explicit DesktopApplicationRegistry(std::string procRoot = "/proc")
      : procRoot_(std::move(procRoot)) {}

  std::optional<RunningApplicationFacts> runningApplication(std::int32_t pid) const override;

 private:
  std::optional<std::string> flatpakApplication(std::int32_t pid) const;
  std::optional<std::string> unitApplication(std::int32_t pid) const;

  std::string procRoot_;
};

}  // namespace vantry
