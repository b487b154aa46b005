#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantry {

// Where a client asked to be connected: a host name, or an address it gave as such. The proxy
// reads one from each request; vantryctl reads a host the same way to judge it as the proxy would.
struct ConnectTarget {
  enum class Kind { name, ipv4, ipv6 };

  Kind kind = Kind::name;
  // The name as the client gave it, or the address in its usual text (IPv6 without brackets,
  // with its scope as a number).
  std::string host;
  std::uint16_t port = 0;

  // A name or address text as a client sends it; nothing when it cannot be connected to safely
  // (empty, too long, or holding bytes that name resolution would cut or misread).
  static std::optional<ConnectTarget> fromHost(std::string_view host, std::uint16_t port);

  bool isName() const { return kind == Kind::name; }

  bool operator==(const ConnectTarget&) const = default;
};

// A TCP port as decimal text, 1 to 65535; with `zeroAllowed`, also 0 (the system picks one).
std::optional<std::uint16_t> portNumber(std::string_view digits, bool zeroAllowed = false);

}  // namespace vantry
