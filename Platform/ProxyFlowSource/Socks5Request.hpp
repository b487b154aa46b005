#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "VantryCore/Bytes.hpp"
#include "VantryCore/ConnectTarget.hpp"

namespace vantry {

// The reply codes of a SOCKS version 5 server (RFC 1928, section 6).
enum class Socks5Reply : std::uint8_t {
  succeeded = 0x00,
  generalFailure = 0x01,
  connectionNotAllowedByRuleset = 0x02,
  networkUnreachable = 0x03,
  hostUnreachable = 0x04,
  connectionRefused = 0x05,
  ttlExpired = 0x06,
  commandNotSupported = 0x07,
  addressTypeNotSupported = 0x08,
};

// The client's opening message: version 5 and the authentication methods it offers.
struct Socks5GreetingParse {
  struct Complete {
    std::size_t consumed;         // the greeting's length; what follows is the request
    bool offersNoAuthentication;  // the only method this server accepts
    bool operator==(const Complete&) const = default;
  };
  struct NeedMoreBytes {
    bool operator==(const NeedMoreBytes&) const = default;
  };
  // Not version 5, or no method offered: answered with "no acceptable methods".
  struct Malformed {
    bool operator==(const Malformed&) const = default;
  };

  std::variant<Complete, NeedMoreBytes, Malformed> value;
  bool operator==(const Socks5GreetingParse&) const = default;
};

// The request that follows the method selection. Only CONNECT is served.
struct Socks5RequestParse {
  struct Connect {
    ConnectTarget target;
    std::size_t consumed;  // the request's length; what follows is the client's first data
    bool operator==(const Connect&) const = default;
  };
  struct NeedMoreBytes {
    bool operator==(const NeedMoreBytes&) const = default;
  };
  // A request this server does not serve: the reply to send before closing.
  struct Refused {
    Socks5Reply reply;
    bool operator==(const Refused&) const = default;
  };

  std::variant<Connect, NeedMoreBytes, Refused> value;
  bool operator==(const Socks5RequestParse&) const = default;
};

[[nodiscard]] Socks5GreetingParse parseSocks5Greeting(std::span<const std::uint8_t> bytes);
[[nodiscard]] Socks5RequestParse parseSocks5Request(std::span<const std::uint8_t> bytes);

// The method selection: no authentication when accepted, else "no acceptable methods".
Bytes socks5MethodSelection(bool accepted);

// A reply to the request, naming the address the server bound for the connection: 4 bytes
// (IPv4) or 16 (IPv6); any other size is sent as the IPv4 address 0.0.0.0.
Bytes socks5Reply(Socks5Reply reply, std::span<const std::uint8_t> boundAddress = {},
                  std::uint16_t boundPort = 0);

}  // namespace vantry
