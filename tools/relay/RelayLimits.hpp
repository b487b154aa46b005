#pragma once

#include <chrono>
#include <cstddef>

namespace vantry {

// What one client may cost the relay. The largest message of the protocol, in a frame or a
// phone's body, is about 250 bytes; the caps leave room for whitespace and keys a later version
// may add. The per-address figures allow for many phones and Macs behind one NAT address.
struct RelayLimits {
  std::size_t largestFrame = 4096;  // a Mac's WebSocket frame or message; 1009 above it
  std::size_t largestBody = 4096;   // a phone's request body; 413 above it
  std::size_t largestHead = 16384;  // request line and headers; 431 above it
  std::chrono::milliseconds tlsHandshakeTimeout{10000};
  std::chrono::milliseconds requestTimeout{10000};     // first byte to the request's end; 408
  std::chrono::milliseconds idleTimeout{30000};        // a connection waiting for its next request
  std::chrono::milliseconds socketIdleTimeout{60000};  // a Mac's socket without a frame
  std::size_t connectionsPerAddress = 1024;            // further ones are refused
  double connectionsPerSecond = 50;                    // per address; refused beyond it
  double connectionBurst = 500;
  double requestsPerSecond = 100;  // per address; 429 beyond it
  double requestBurst = 500;
};

}  // namespace vantry
