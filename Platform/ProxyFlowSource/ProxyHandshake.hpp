#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "VantryCore/Bytes.hpp"
#include "VantryCore/ConnectTarget.hpp"

namespace vantry {

// Why a connection that a client asked for is not made.
enum class ConnectRefusal {
  notAllowed,         // the filter dropped the flow
  hostUnreachable,    // the name did not resolve
  connectionRefused,  // the remote end refused
  timedOut,           // no connection in time
  failed,             // anything else
};

// The opening of one proxy connection, SOCKS 5 or HTTP CONNECT, told apart by the first byte
// (SOCKS begins with its version, 5; an HTTP request with a letter). Fed the client's bytes as
// they arrive, it says what to answer and when the request is complete. Holds at most one
// request's worth of bytes.
class ProxyHandshake {
 public:
  enum class Protocol { undecided, socks5, httpConnect };

  struct Step {
    enum class State {
      needMoreBytes,  // send `reply` (if any), then read on
      connect,        // send `reply` (if any), then judge and connect to `target()`
      close,          // send `reply` (if any), then close
    };
    State state;
    Bytes reply;
  };

  [[nodiscard]] Step receive(std::span<const std::uint8_t> bytes);

  Protocol protocol() const { return protocol_; }
  // Once the state was `connect`: where the client asked to go.
  const ConnectTarget& target() const { return *target_; }
  // Once the state was `connect`: what the client sent after its request, without waiting for
  // the answer; the first of its data.
  Bytes takeEarlyData();

  // The answer once the connection upstream stands, naming the address bound for it.
  Bytes successReply(std::span<const std::uint8_t> boundAddress, std::uint16_t boundPort) const;
  Bytes refusalReply(ConnectRefusal refusal) const;

 private:
  Step receiveSocks5();
  Step receiveHttpConnect();

  Protocol protocol_ = Protocol::undecided;
  bool methodSelected_ = false;  // SOCKS: the greeting was answered
  Bytes pending_;                // bytes of the request not yet complete
  std::optional<ConnectTarget> target_;
};

}  // namespace vantry
