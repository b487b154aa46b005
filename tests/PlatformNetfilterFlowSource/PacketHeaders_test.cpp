/*
 * Runs built packets through parsePacket, first well-formed ones whose addresses, ports, payload
 * and flags must come back, then damaged or unsupported ones that must give no result. The damaged
 * ones start as valid packets with one field or the length changed, so each is refused for that
 * one reason.
 */
#include "Platform/NetfilterFlowSource/PacketHeaders.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "tests/PlatformNetfilterFlowSource/PacketBuilder.hpp"

namespace vantry {
namespace {

using namespace packets;

TEST(PacketHeaders, ReadsTcpAndUdpOverBothFamilies) {
  struct Case {
    std::string name;
    Bytes packet;
    int family, protocol;
    std::string destination, payload;
    bool syn;
  };
  // The last case expects protocol 17, so the parser must step over the hop-by-hop header instead
  // of reporting its number, 0.
  const Case cases[] = {
      {"tcp4", ipv4(6, tcpSegment({.sequence = 77, .syn = true, .ack = false, .payload = "hi"})),
       AF_INET, 6, "10.0.0.2", "hi", true},
      {"udp4", ipv4(17, udpDatagram("quic")), AF_INET, 17, "10.0.0.2", "quic", false},
      {"tcp6", ipv6(6, tcpSegment({.sequence = 77, .payload = "hello"})), AF_INET6, 6, "fd00::2",
       "hello", false},
      {"udp6AfterHopByHop", ipv6(17, udpDatagram("x"), true), AF_INET6, 17, "fd00::2", "x", false},
  };
  for (const auto& given : cases) {
    SCOPED_TRACE(given.name);
    const auto headers = parsePacket(given.packet);
    ASSERT_TRUE(headers);
    EXPECT_EQ(headers->tuple.family, given.family);
    EXPECT_EQ(headers->tuple.protocol, given.protocol);
    EXPECT_EQ(headers->tuple.destinationText(), given.destination);
    EXPECT_EQ(headers->tuple.sourcePort, 40000);
    EXPECT_EQ(headers->tuple.destinationPort, 443);
    EXPECT_EQ(std::string(headers->payload.begin(), headers->payload.end()), given.payload);
    EXPECT_EQ(headers->syn, given.syn);
    if (given.protocol == 6) {
      EXPECT_EQ(headers->sequence, 77u);
    }
  }
}

TEST(PacketHeaders, RefusesWhatItCannotReadWhole) {
  auto fragment = ipv4(17, udpDatagram("x"));
  fragment[6] = 0x20;  // more fragments follow
  auto truncated = ipv4(6, tcpSegment({.payload = "hello"}));
  // The IPv4 header still announces 45 bytes, but 42 are left.
  truncated.resize(truncated.size() - 3);
  auto shortTcpHeader = ipv4(6, tcpSegment({}));
  shortTcpHeader[20 + 12] = 4 << 4;  // a TCP header of 16 bytes
  auto udpLengthPastEnd = ipv6(17, udpDatagram("abc"));
  // The low byte of the UDP length: it claims 50 bytes where 11 exist.
  udpLengthPastEnd[40 + 5] = 50;
  auto ipv6Fragment = ipv6(17, udpDatagram("x"));
  // Next header 44 announces an IPv6 fragment header.
  ipv6Fragment[6] = 44;
  // The unnamed ones are an empty packet, an IPv4 header cut after three bytes, ICMP (protocol 1),
  // and a first byte that claims IP version 5.
  const Bytes cases[] = {{},           {0x45, 0, 0},      fragment,
                         truncated,    shortTcpHeader,    udpLengthPastEnd,
                         ipv6Fragment, ipv4(1, Bytes(8)), Bytes{0x50, 0, 0, 0}};
  for (const auto& packet : cases) {
    EXPECT_FALSE(parsePacket(packet)) << testing::PrintToString(packet);
  }
}

}  // namespace
}  // namespace vantry
