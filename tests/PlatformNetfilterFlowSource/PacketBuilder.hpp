#pragma once

#include <cstdint>
#include <string_view>

#include "VantryCore/Bytes.hpp"

namespace vantry::packets {

// Builds outbound packets as the kernel queues them (checksums left zero: nothing here reads
// them), from 10.0.0.1 or fd00::1 (TCP from any port, 40000 unless told) to 10.0.0.2 or
// fd00::2.
struct Tcp {
  std::uint32_t sequence = 0;
  bool syn = false, ack = true, fin = false, rst = false;
  std::string_view payload = {};
  std::uint16_t destinationPort = 443;
  std::uint16_t sourcePort = 40000;
};

// Network byte order, high byte first. Both bytes must already exist in the buffer.
inline void put16(Bytes& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}

inline Bytes tcpSegment(const Tcp& tcp) {
  Bytes segment(20);
  put16(segment, 0, tcp.sourcePort);
  put16(segment, 2, tcp.destinationPort);
  put16(segment, 4, static_cast<std::uint16_t>(tcp.sequence >> 16));
  put16(segment, 6, static_cast<std::uint16_t>(tcp.sequence));
  segment[12] = 5 << 4;
  segment[13] = static_cast<std::uint8_t>((tcp.fin ? 0x01 : 0) | (tcp.syn ? 0x02 : 0) |
                                          (tcp.rst ? 0x04 : 0) | (tcp.ack ? 0x10 : 0));
  segment.insert(segment.end(), tcp.payload.begin(), tcp.payload.end());
  return segment;
}

inline Bytes udpDatagram(std::string_view payload, std::uint16_t destinationPort = 443) {
  Bytes datagram(8);
  put16(datagram, 0, 40000);
  put16(datagram, 2, destinationPort);
  // The UDP length counts its own 8-byte header: "quic" gives 12.
  put16(datagram, 4, static_cast<std::uint16_t>(8 + payload.size()));
  datagram.insert(datagram.end(), payload.begin(), payload.end());
  return datagram;
}

inline Bytes ipv4(int protocol, const Bytes& transport) {
  Bytes packet;
  packet.reserve(20 + transport.size());
  packet.resize(20);
  // Version 4 and a header of 5 words, which is 20 bytes.
  packet[0] = 0x45;
  put16(packet, 2, static_cast<std::uint16_t>(20 + transport.size()));
  packet[8] = 64;
  packet[9] = static_cast<std::uint8_t>(protocol);
  const std::uint8_t source[] = {10, 0, 0, 1}, destination[] = {10, 0, 0, 2};
  std::copy(std::begin(source), std::end(source), packet.begin() + 12);
  std::copy(std::begin(destination), std::end(destination), packet.begin() + 16);
  packet.insert(packet.end(), transport.begin(), transport.end());
  return packet;
}

// With `hopByHop`, an empty hop-by-hop options header comes before the transport header.
inline Bytes ipv6(int protocol, const Bytes& transport, bool hopByHop = false) {
  Bytes packet(40);
  packet[0] = 0x60;
  Bytes rest = transport;
  int next = protocol;
  if (hopByHop) {
    // Names the real protocol as the next header. Length 0 means 8 bytes in all, and the option is
    // padding that fills the remaining six.
    Bytes options = {static_cast<std::uint8_t>(protocol), 0, 1, 4, 0, 0, 0, 0};
    rest.insert(rest.begin(), options.begin(), options.end());
    next = 0;
  }
  // Unlike the IPv4 total length, this leaves out the 40-byte fixed header but includes the
  // hop-by-hop header.
  put16(packet, 4, static_cast<std::uint16_t>(rest.size()));
  packet[6] = static_cast<std::uint8_t>(next);
  packet[7] = 64;
  packet[8] = 0xfd;
  packet[23] = 1;
  packet[24] = 0xfd;
  packet[39] = 2;
  packet.insert(packet.end(), rest.begin(), rest.end());
  return packet;
}

}  // namespace vantry::packets
