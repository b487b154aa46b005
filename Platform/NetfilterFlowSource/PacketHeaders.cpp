/*
 * Reads the addresses, ports, TCP flags and payload out of a raw IP packet. `parsePacket` picks
 * the IPv4 or IPv6 reader by the version in the first four bits; that reader checks the lengths,
 * fills in the addresses and hands the bytes after its own headers to `parseTransport`. A length
 * field is compared with the bytes really present before anything is read by it, and a mismatch
 * gives nothing. The payload is a view into the packet, so the packet's bytes must outlive the
 * result.
 */
#include "Platform/NetfilterFlowSource/PacketHeaders.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>

namespace vantry {
namespace {

// Network byte order: 0x01 0xbb reads as 443. There is no bounds check, so callers first make sure
// that `at + 1` is inside.
std::uint16_t read16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

std::uint32_t read32(std::span<const std::uint8_t> bytes, std::size_t at) {
  // The upper half is widened before the shift, since 0x8000 or more would otherwise be shifted
  // into the sign bit of an int.
  return static_cast<std::uint32_t>(read16(bytes, at)) << 16 | read16(bytes, at + 2);
}

// The transport header and payload, once the IP layer is read.
std::optional<PacketHeaders> parseTransport(PacketHeaders headers,
                                            std::span<const std::uint8_t> segment) {
  auto& tuple = headers.tuple;
  if (tuple.protocol == PacketHeaders::protocolUDP) {
    if (segment.size() < 8) {
      return std::nullopt;
    }
    // The UDP length counts its own 8 bytes: 20 means 12 bytes of payload, and whatever follows
    // them is left out.
    const std::size_t length = read16(segment, 4);
    if (length < 8 || length > segment.size()) {
      return std::nullopt;
    }
    tuple.sourcePort = read16(segment, 0);
    tuple.destinationPort = read16(segment, 2);
    headers.payload = segment.subspan(8, length - 8);
    return headers;
  }
  if (tuple.protocol != PacketHeaders::protocolTCP || segment.size() < 20) {
    return std::nullopt;
  }
  // The upper four bits count 32-bit words: 0x80 gives 8 words, a header of 32 bytes with its
  // options.
  const std::size_t headerLength = static_cast<std::size_t>(segment[12] >> 4) * 4;
  if (headerLength < 20 || headerLength > segment.size()) {
    return std::nullopt;
  }
  tuple.sourcePort = read16(segment, 0);
  tuple.destinationPort = read16(segment, 2);
  headers.sequence = read32(segment, 4);
  const std::uint8_t flags = segment[13];
  headers.fin = flags & 0x01;
  headers.syn = flags & 0x02;
  headers.rst = flags & 0x04;
  headers.ack = flags & 0x10;
  headers.payload = segment.subspan(headerLength);
  return headers;
}

std::optional<PacketHeaders> parseIPv4(std::span<const std::uint8_t> packet) {
  if (packet.size() < 20) {
    return std::nullopt;
  }
  // The lower four bits count 32-bit words: 0x45 gives 5 words, the minimum of 20 bytes.
  const std::size_t headerLength = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
  const std::size_t totalLength = read16(packet, 2);
  if (headerLength < 20 || totalLength < headerLength || totalLength > packet.size()) {
    return std::nullopt;
  }
  // More fragments, or a fragment offset: the transport header is not whole here.
  if ((read16(packet, 6) & 0x3fff) != 0) {
    return std::nullopt;
  }
  PacketHeaders headers;
  headers.tuple.family = AF_INET;
  headers.tuple.protocol = packet[9];
  std::copy_n(packet.begin() + 12, 4, headers.tuple.source.begin());
  std::copy_n(packet.begin() + 16, 4, headers.tuple.destination.begin());
  return parseTransport(headers, packet.subspan(headerLength, totalLength - headerLength));
}

std::optional<PacketHeaders> parseIPv6(std::span<const std::uint8_t> packet) {
  if (packet.size() < 40) {
    return std::nullopt;
  }
  const std::size_t payloadLength = read16(packet, 4);
  if (40 + payloadLength > packet.size()) {
    return std::nullopt;
  }
  PacketHeaders headers;
  headers.tuple.family = AF_INET6;
  std::copy_n(packet.begin() + 8, 16, headers.tuple.source.begin());
  std::copy_n(packet.begin() + 24, 16, headers.tuple.destination.begin());
  int next = packet[6];
  auto rest = packet.subspan(40, payloadLength);
  // Hop-by-hop, routing and destination options precede the transport header; a fragment
  // header means the transport header may not be here.
  while (next == 0 || next == 43 || next == 60) {
    if (rest.size() < 8) {
      return std::nullopt;
    }
    // The field counts 8-byte units beyond the first, so 0 means 8 bytes and 1 means 16. Each turn
    // therefore consumes at least 8 bytes and the loop ends.
    const std::size_t length = (static_cast<std::size_t>(rest[1]) + 1) * 8;
    if (length > rest.size()) {
      return std::nullopt;
    }
    next = rest[0];
    rest = rest.subspan(length);
  }
  // Any other header type, a fragment header among them, ends the loop and is refused by
  // `parseTransport` as neither TCP nor UDP.
  headers.tuple.protocol = next;
  return parseTransport(headers, rest);
}

}  // namespace

std::string FlowTuple::destinationText() const {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, destination.data(), text, sizeof text);
  return text;
}

std::optional<PacketHeaders> parsePacket(std::span<const std::uint8_t> packet) {
  if (packet.empty()) {
    return std::nullopt;
  }
  switch (packet[0] >> 4) {
    case 4:
      return parseIPv4(packet);
    case 6:
      return parseIPv6(packet);
    default:
      return std::nullopt;
  }
}

}  // namespace vantry
