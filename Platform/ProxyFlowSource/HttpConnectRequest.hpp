#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "VantryCore/Bytes.hpp"
#include "VantryCore/ConnectTarget.hpp"

namespace vantry {

// The status codes this proxy answers a CONNECT request with.
enum class HttpConnectStatus {
  connectionEstablished = 200,
  badRequest = 400,
  forbidden = 403,
  methodNotAllowed = 405,
  requestHeaderFieldsTooLarge = 431,
  badGateway = 502,
  gatewayTimeout = 504,
};

// An HTTP/1.x CONNECT request head (RFC 9110, section 9.3.6): "CONNECT host:port HTTP/1.1",
// header lines, an empty line. Header fields are read past, not interpreted.
struct HttpConnectParse {
  // The longest request head read; a longer one is refused.
  static constexpr std::size_t maximumHeadBytes = 8192;

  struct Connect {
    ConnectTarget target;
    std::size_t consumed;  // the head's length; what follows is the client's first data
    bool operator==(const Connect&) const = default;
  };
  struct NeedMoreBytes {
    bool operator==(const NeedMoreBytes&) const = default;
  };
  // A request this proxy does not serve: the status to answer with before closing.
  struct Refused {
    HttpConnectStatus status;
    bool operator==(const Refused&) const = default;
  };

  std::variant<Connect, NeedMoreBytes, Refused> value;
  bool operator==(const HttpConnectParse&) const = default;
};

[[nodiscard]] HttpConnectParse parseHttpConnect(std::span<const std::uint8_t> bytes);

// The whole response head for a status; every status but 200 also says that the connection
// closes.
Bytes httpConnectResponse(HttpConnectStatus status);

}  // namespace vantry
