/*
 * Tells whether a process belongs to a desktop application, from two files under its folder in the
 * proc root. The Flatpak key file inside the process's own root is tried first; only when it
 * yields no id is the systemd unit in the cgroup path matched against the desktop and snap naming
 * patterns. Nothing is cached, so each call reads the files anew.
 */
#include "Platform/ProcessFacts/DesktopApplicationRegistry.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "Platform/Posix/UniqueFd.hpp"
#include "Platform/ProcessFacts/DesktopApplicationUnit.hpp"
#include "Platform/ProcessFacts/FlatpakInfo.hpp"
#include "Platform/ProcessFacts/SnapApplicationUnit.hpp"

namespace vantry {

namespace {

// The innermost systemd unit in a cgroup path such as
// "/user.slice/user-1000.slice/user@1000.service/app.slice/<unit>[/<sub-group>...]".
std::string_view innermostUnit(std::string_view path) {
  // Goes from the last component towards the root: for "/app.slice/a.scope/sub", "sub" is no unit,
  // the path shrinks to "/app.slice/a.scope", and "a.scope" is returned. The result is a view into
  // the caller's text.
  while (!path.empty()) {
    const auto slash = path.rfind('/');
    const auto component = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
    if (component.ends_with(".scope") || component.ends_with(".service")) {
      return component;
    }
    path = path.substr(0, slash == std::string_view::npos ? 0 : slash);
  }
  return {};
}

}  // namespace

std::optional<RunningApplicationFacts> DesktopApplicationRegistry::runningApplication(
    std::int32_t pid) const {
  if (pid <= 0) return std::nullopt;
  auto id = flatpakApplication(pid);
  if (!id) {
    id = unitApplication(pid);
  }
  if (!id) {
    return std::nullopt;
  }
  return RunningApplicationFacts{0, std::nullopt, std::move(*id)};
}

std::optional<std::string> DesktopApplicationRegistry::flatpakApplication(std::int32_t pid) const {
  // The sandbox may have put anything there: only a regular file is read, never through a
  // symbolic link, and never waiting on a pipe.
  const auto path = fmt::format("{}/{}/root/.flatpak-info", procRoot_, pid);
  const UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    return std::nullopt;
  }
  struct stat facts {};
  std::string text;
  // The checks use the open descriptor, so the file examined is the one read. If one fails, the
  // text stays empty and gives no id.
  if (::fstat(fd.get(), &facts) == 0 && S_ISREG(facts.st_mode) &&
      facts.st_size <= static_cast<off_t>(flatpakInfoMaximumBytes)) {
    text.resize(flatpakInfoMaximumBytes);
    // The buffer bounds the read even if the file has grown since fstat.
    const ssize_t length = ::read(fd.get(), text.data(), text.size());
    text.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  }
  return flatpakApplicationID(text);
}

std::optional<std::string> DesktopApplicationRegistry::unitApplication(std::int32_t pid) const {
  std::ifstream cgroups(fmt::format("{}/{}/cgroup", procRoot_, pid));
  std::string line;
  while (std::getline(cgroups, line)) {
    // The unified hierarchy's line: "0::<path>".
    if (!line.starts_with("0::")) continue;
    // The unit points into `line`, which must stay unchanged until both matchers have run.
    const auto unit = innermostUnit(std::string_view(line).substr(3));
    if (auto id = desktopApplicationID(unit)) {
      return id;
    }
    // Returns even without a match: the unified line is the only one that counts.
    return snapApplicationName(unit);
  }
  return std::nullopt;
}

}  // namespace vantry
