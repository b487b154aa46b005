#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace vantry {

// The addresses, protocol and ports of one direction of a flow.
struct FlowTuple {
  int family = 0;  // AF_INET or AF_INET6
  int protocol = 0;
  std::array<std::uint8_t, 16> source{};  // IPv4 addresses use the first four bytes
  std::array<std::uint8_t, 16> destination{};
  std::uint16_t sourcePort = 0;
  std::uint16_t destinationPort = 0;

  // The destination address as text ("192.0.2.1", "2001:db8::1").
  std::string destinationText() const;
  bool operator==(const FlowTuple&) const = default;
};

// What the queue needs of an outbound IPv4 or IPv6 packet carrying TCP or UDP.
struct PacketHeaders {
  static constexpr int protocolTCP = 6;
  static constexpr int protocolUDP = 17;

  FlowTuple tuple;
  // TCP only.
  std::uint32_t sequence = 0;
  bool syn = false;
  bool ack = false;
  bool fin = false;
  bool rst = false;
  std::span<const std::uint8_t> payload;  // into the packet given to `parse`
};

// Reads the headers of a whole packet; nothing for a packet that is not TCP or UDP over IPv4 or
// IPv6, is a fragment, or is cut short.
std::optional<PacketHeaders> parsePacket(std::span<const std::uint8_t> packet);

}  // namespace vantry

template <>
struct std::hash<vantry::FlowTuple> {
  std::size_t operator()(const vantry::FlowTuple& tuple) const noexcept {
    std::size_t value = static_cast<std::size_t>(tuple.protocol) * 31 + tuple.sourcePort;
    value = value * 65599 + tuple.destinationPort;
    for (std::size_t at = 0; at < 16; ++at) {
      value = value * 131 + tuple.source[at];
      value = value * 131 + tuple.destination[at];
    }
    return value;
  }
};
