#include "Platform/ProcessFacts/AuditToken.hpp"

#include <sys/stat.h>

#include <cstring>
#include <string>

namespace vantry {

std::optional<AuditToken> AuditToken::fromBytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != size) {
    return std::nullopt;
  }
  AuditToken token;
  std::memcpy(token.words.data(), bytes.data(), size);
  return token;
}

AuditToken AuditToken::forProcess(std::int32_t pid) {
  AuditToken token;
  struct stat facts {};
  // The owner of /proc/PID is the process's effective user and group.
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &facts) == 0) {
    token.words = {facts.st_uid, facts.st_uid, facts.st_gid, facts.st_uid, facts.st_gid, 0, 0, 0};
  }
  token.words[pidWord] = static_cast<std::uint32_t>(pid);
  return token;
}

Bytes AuditToken::bytes() const {
  Bytes bytes(size);
  std::memcpy(bytes.data(), words.data(), size);
  return bytes;
}

}  // namespace vantry
