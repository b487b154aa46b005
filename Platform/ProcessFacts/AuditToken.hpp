#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "VantryCore/Bytes.hpp"

namespace vantry {

// The system's 32-byte token naming a process: eight 32-bit words in host byte order, the
// process identifier in the sixth (audit user, effective user, effective group, real user, real
// group, process, session, process generation).
struct AuditToken {
  static constexpr std::size_t size = 32;
  static constexpr std::size_t pidWord = 5;

  std::array<std::uint32_t, 8> words{};

  // Nothing unless the bytes are exactly 32.
  static std::optional<AuditToken> fromBytes(std::span<const std::uint8_t> bytes);
  // The token of a live process, as the system gives it for a flow's source.
  static AuditToken forProcess(std::int32_t pid);

  std::int32_t pid() const { return static_cast<std::int32_t>(words[pidWord]); }
  Bytes bytes() const;

  bool operator==(const AuditToken&) const = default;
};

}  // namespace vantry
