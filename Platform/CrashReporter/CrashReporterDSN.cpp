/*
 * Splits a DSN into the public key and the URL that reports are sent to, or gives nothing when a
 * needed part is missing or holds a character outside the accepted set. parse cuts the text at the
 * scheme and the first @, then at the last slash for the project, and checks the pieces before
 * joining them.
 */
#include "Platform/CrashReporter/CrashReporterDSN.hpp"

#include <algorithm>

namespace vantry {

namespace {

bool isProjectCharacter(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Colon and square brackets admit a port and an IPv6 literal.
bool isHostCharacter(char c) {
  return isProjectCharacter(c) || c == '.' || c == ':' || c == '[' || c == ']';
}

}  // namespace

std::optional<CrashReporterDSN> CrashReporterDSN::parse(std::string_view dsn) {
  constexpr std::string_view scheme = "https://";
  if (dsn.substr(0, scheme.size()) != scheme) return std::nullopt;
  dsn.remove_prefix(scheme.size());
  auto at = dsn.find('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  auto userInfo = dsn.substr(0, at);
  auto publicKey = userInfo.substr(0, userInfo.find(':'));  // a secret key after ":" is unused
  auto location = dsn.substr(at + 1);
  // The last slash, so that a path may stand before the project: h/sub/7 gives host h, path /sub
  // and project 7, and the URL ends in /sub/api/7/store/.
  auto slash = location.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  auto hostAndPath = location.substr(0, slash);
  auto project = location.substr(slash + 1);
  if (publicKey.empty() || project.empty() ||
      !std::all_of(project.begin(), project.end(), isProjectCharacter) ||
      !std::all_of(publicKey.begin(), publicKey.end(), isProjectCharacter)) {
    return std::nullopt;
  }
  auto hostEnd = hostAndPath.find('/');
  auto host = hostAndPath.substr(0, hostEnd);
  auto path = hostEnd == std::string_view::npos ? std::string_view() : hostAndPath.substr(hostEnd);
  if (host.empty() || !std::all_of(host.begin(), host.end(), isHostCharacter) ||
      !std::all_of(path.begin(), path.end(),
                   [](char c) { return isProjectCharacter(c) || c == '/'; })) {
    return std::nullopt;
  }
  return CrashReporterDSN{std::string(publicKey), std::string(scheme) + std::string(host) +
                                                      std::string(path) + "/api/" +
                                                      std::string(project) + "/store/"};
}

}  // namespace vantry
