/*
 * Converts between a process identifier and its token by copying four bytes at offset 20 (word 5
 * of four bytes each), with memcpy because the input may be unaligned.
 */
#include "Platform/ProcessFacts/AuditToken.hpp"

#include <cstring>

namespace vantry {

std::optional<AuditToken> AuditToken::fromBytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != size) {
    return std::nullopt;
  }
  std::int32_t pid = 0;
  std::memcpy(&pid, bytes.data() + pidWord * sizeof(std::uint32_t), sizeof pid);
  return AuditToken(pid);
}

Bytes AuditToken::bytes() const {
  Bytes bytes(size, 0);
  std::memcpy(bytes.data() + pidWord * sizeof(std::uint32_t), &pid_, sizeof pid_);
  return bytes;
}

}  // namespace vantry
