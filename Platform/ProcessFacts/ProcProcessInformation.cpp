#include "Platform/ProcessFacts/ProcProcessInformation.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <string_view>

#include "Platform/Posix/UniqueFd.hpp"

namespace vantry {

std::optional<std::string> ProcProcessInformation::executablePath(std::int32_t pid) const {
  if (pid <= 0) {
    return std::nullopt;
  }
  std::array<char, maximumPathBytes> buffer;
  const auto link = fmt::format("{}/{}/exe", procRoot_, pid);
  const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (length <= 0) {
    return std::nullopt;
  }
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

std::optional<BSDProcessInfo> ProcProcessInformation::bsdInfo(std::int32_t pid) const {
  if (pid <= 0) {
    return std::nullopt;
  }
  const auto path = fmt::format("{}/{}/stat", procRoot_, pid);
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return std::nullopt;
  }
  // "pid (comm) state ppid ...": the command name may hold spaces and parentheses, and is at
  // most 64 bytes, so the fields wanted are well inside the first 512 bytes.
  std::array<char, 512> buffer;
  const ssize_t length = ::read(fd.get(), buffer.data(), buffer.size());
  if (length <= 0) {
    return std::nullopt;
  }
  const std::string_view stat(buffer.data(), static_cast<std::size_t>(length));
  const auto nameEnd = stat.rfind(')');
  if (nameEnd == std::string_view::npos || nameEnd + 4 >= stat.size()) {
    return std::nullopt;
  }
  // After ") " come the one-letter state and a space, then the parent's identifier.
  const std::string_view rest = stat.substr(nameEnd + 4);
  std::int32_t parentPid = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), parentPid);
  if (error != std::errc() || end == rest.data()) {
    return std::nullopt;
  }
  return BSDProcessInfo{pid, parentPid};
}

}  // namespace vantry
