#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "VantryCore/Bytes.hpp"

namespace vantry {

// The system's 32-byte token naming a process: eight 32-bit words in host byte order, the
// process identifier in the sixth. The filter reads nothing else of it, so a token carries only
// the process identifier and the other words are zero.
class AuditToken {
 public:
  static constexpr std::size_t size = 32;
  static constexpr std::size_t pidWord = 5;

  // Nothing unless the bytes are exactly 32.
  static std::optional<AuditToken> fromBytes(std::span<const std::uint8_t> bytes);
  // The token of a process, as the system gives it for a flow's source.
  static AuditToken forProcess(std::int32_t pid) { return AuditToken(pid); }

  std::int32_t pid() const { return pid_; }
  Bytes bytes() const;

  bool operator==(const AuditToken&) const = default;

 private:
  explicit AuditToken(std::int32_t pid) : pid_(pid) {}

  std::int32_t pid_;
};

}  // namespace vantry
