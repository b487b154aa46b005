#include "VantryCore/QuicInitial.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <ostream>
#include <stdexcept>

#include "tests/VantryCore/ClientHelloBuilder.hpp"
#include "tests/VantryCore/QuicInitialBuilder.hpp"

namespace vantry {

void PrintTo(const QuicInitialRead& read, std::ostream* out) { *out << read.description(); }

namespace {

using wire::ClientHelloBuilder;
using wire::datagramOf;
using wire::QuicFrames;
using wire::QuicPacketBuilder;

Bytes fixture(const std::string& name) {
  std::ifstream in(std::string(VANTRY_TEST_FIXTURES) + "/quic/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes fromHex(std::string_view hex) {
  Bytes bytes;
  for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
    bytes.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(at, 2)), nullptr, 16)));
  }
  return bytes;
}

template <std::size_t size>
Bytes bytesOf(const std::array<std::uint8_t, size>& array) {
  return Bytes(array.begin(), array.end());
}

const QuicInitialRead pending = QuicInitialRead::needMore();
const QuicInitialRead unreadable = QuicInitialRead::unreadable();
QuicInitialRead named(std::string name) { return QuicInitialRead::serverName(std::move(name)); }

// RFC 9001 appendix A: the keys of the client's Initial for connection ID 8394c8f03e515708, and
// RFC 9369 appendix A the same for version 2.
TEST(QuicInitialKeys, DeriveThePublishedKeys) {
  const Bytes connectionID = fromHex("8394c8f03e515708");
  const auto v1 = QuicInitialKeys::derive(1, connectionID);
  ASSERT_TRUE(v1);
  EXPECT_EQ(bytesOf(v1->key), fromHex("1f369613dd76d5467730efcbe3b1a22d"));
  EXPECT_EQ(bytesOf(v1->iv), fromHex("fa044b2f42a3fd3b46fb255c"));
  EXPECT_EQ(bytesOf(v1->headerProtection), fromHex("9f50449e04a0e810283a1e9933adedd2"));
  const auto v2 = QuicInitialKeys::derive(0x6b3343cf, connectionID);
  ASSERT_TRUE(v2);
  EXPECT_EQ(bytesOf(v2->key), fromHex("8b1a0bc121284290a29e0971b5cd045d"));
  EXPECT_EQ(bytesOf(v2->iv), fromHex("91f73e2351d8fa91660e909f"));
  EXPECT_EQ(bytesOf(v2->headerProtection), fromHex("45b95e15235d6f45a6b19cbcb0294ba9"));
  EXPECT_FALSE(QuicInitialKeys::derive(0xff00001d, connectionID));
}

TEST(QuicInitialReader, ReadsThePublishedClientInitial) {
  const Bytes packet = fixture("rfc9001_client_initial.bin");
  ASSERT_EQ(packet.size(), 1200u);
  QuicInitialReader reader;
  EXPECT_EQ(reader.add(packet), named("example.com"));
  // Once read, the answer stays.
  EXPECT_EQ(reader.add(Bytes(1200, 0x40)), named("example.com"));

  // Any byte changed: the packet does not authenticate, or its header no longer leads to it.
  for (const std::size_t at :
       {std::size_t{0}, std::size_t{5}, std::size_t{30}, std::size_t{1199}}) {
    Bytes changed = packet;
    changed[at] ^= 0x01;
    QuicInitialReader other;
    EXPECT_EQ(other.add(changed), unreadable) << "byte " << at;
  }
}

// A ClientHello for `name`, of about `bodyBytes`.
Bytes clientHello(const std::string& name, std::size_t bodyBytes = 0) {
  ClientHelloBuilder hello;
  hello.serverName(name);
  if (bodyBytes > 0) {
    hello.paddedTo(bodyBytes, 0);
  }
  return hello.handshake();
}

// Up to `count` bytes from `from`, which must lie within the bytes.
std::span<const std::uint8_t> part(const Bytes& bytes, std::size_t from, std::size_t count) {
  if (from > bytes.size()) {
    throw std::out_of_range("part beyond the bytes");
  }
  return std::span<const std::uint8_t>(bytes).subspan(from, std::min(count, bytes.size() - from));
}

// An Initial carrying `frames`, filling a datagram of its own.
Bytes initial(const QuicFrames& frames, std::uint64_t number = 0) {
  QuicPacketBuilder packet;
  packet.frames = frames.bytes;
  packet.packetNumber = number;
  packet.paddedTo = 1200;
  return packet.packet();
}

struct ReadCase {
  std::string name;
  std::vector<Bytes> datagrams;
  std::vector<QuicInitialRead> after;  // the answer after each datagram
};

std::vector<ReadCase> readCases() {
  const Bytes hello = clientHello("www.example.org");
  const Bytes large = clientHello("large.example.org", 2000);  // more than one Initial holds
  const std::size_t half = large.size() / 2;
  const Bytes blocked = clientHello("blocked.example");
  const Bytes unnamed = ClientHelloBuilder().handshake();

  std::vector<ReadCase> cases;
  cases.push_back(
      {"one frame", {initial(QuicFrames().crypto(0, hello))}, {named("www.example.org")}});
  {
    // Cut as browsers cut it, out of order, among PING, PADDING and ACK frames.
    const std::size_t third = hello.size() / 3;
    QuicFrames frames;
    frames.ping().crypto(third, part(hello, third, third)).padding(7).ack();
    frames.crypto(0, part(hello, 0, third)).ping();
    frames.crypto(2 * third, part(hello, 2 * third, hello.size())).padding(3);
    cases.push_back({"frames out of order", {initial(frames)}, {named("www.example.org")}});
  }
  {
    // One frame for each byte, last byte first.
    QuicFrames frames;
    for (std::size_t at = hello.size(); at-- > 0;) {
      frames.crypto(at, part(hello, at, 1));
    }
    cases.push_back({"a frame for each byte", {initial(frames)}, {named("www.example.org")}});
  }
  {
    // Two Initials coalesced in one datagram, then a 0-RTT packet, which is not read.
    QuicPacketBuilder second;
    second.frames = QuicFrames().crypto(half, part(large, half, large.size())).bytes;
    second.packetNumber = 1;
    QuicPacketBuilder first;
    first.frames = QuicFrames().crypto(0, part(large, 0, half)).bytes;
    QuicPacketBuilder zeroRTT;
    zeroRTT.type = 1;
    zeroRTT.frames = Bytes(200, 0x00);
    zeroRTT.packetNumber = 2;
    cases.push_back({"coalesced",
                     {datagramOf({second.packet(), first.packet(), zeroRTT.packet()})},
                     {named("large.example.org")}});
  }
  cases.push_back({"split over two datagrams",
                   {initial(QuicFrames().crypto(0, part(large, 0, half))),
                    initial(QuicFrames().crypto(half, part(large, half, large.size())), 1)},
                   {pending, named("large.example.org")}});
  cases.push_back({"second part first",
                   {initial(QuicFrames().crypto(half, part(large, half, large.size())), 1),
                    initial(QuicFrames().crypto(0, part(large, 0, half)))},
                   {pending, named("large.example.org")}});
  {
    // The client took the server's connection ID for its later Initials, with the first keys.
    QuicPacketBuilder later;
    later.frames = QuicFrames().crypto(half, part(large, half, large.size())).bytes;
    later.packetNumber = 1;
    later.paddedTo = 1200;
    later.keyConnectionID = later.destination;
    later.destination = {0xAA, 0xBB, 0xCC, 0xDD};
    cases.push_back({"connection ID changed",
                     {initial(QuicFrames().crypto(0, part(large, 0, half))), later.packet()},
                     {pending, named("large.example.org")}});
  }
  {
    // The first copy of each byte is kept, as a server keeps it.
    cases.push_back({"overlap",
                     {initial(QuicFrames().crypto(0, blocked).crypto(0, hello))},
                     {named("blocked.example")}});
    // A lost Initial sent again, overlapping what came.
    cases.push_back({"retransmitted",
                     {initial(QuicFrames().crypto(0, part(large, 0, half))),
                      initial(QuicFrames().crypto(0, large), 1)},
                     {pending, named("large.example.org")}});
  }
  {
    QuicPacketBuilder v2;
    v2.version = 0x6b3343cf;
    v2.type = 1;
    v2.frames = QuicFrames().crypto(0, hello).bytes;
    v2.paddedTo = 1200;
    cases.push_back({"version 2", {v2.packet()}, {named("www.example.org")}});
  }
  {
    // Packet numbers past one byte's window, with a 1-byte encoding.
    QuicPacketBuilder first;
    first.frames = QuicFrames().crypto(0, part(large, 0, half)).bytes;
    first.packetNumber = 300;
    first.paddedTo = 1200;
    QuicPacketBuilder next = first;
    next.frames = QuicFrames().crypto(half, part(large, half, large.size())).bytes;
    next.packetNumber = 301;
    next.numberBytes = 1;
    cases.push_back({"truncated packet number",
                     {first.packet(), next.packet()},
                     {pending, named("large.example.org")}});
  }

  cases.push_back({"not QUIC", {Bytes(1200, 0x17)}, {unreadable}});
  cases.push_back({"empty datagram changes nothing",
                   {Bytes{}, initial(QuicFrames().crypto(0, hello))},
                   {pending, named("www.example.org")}});
  {
    QuicPacketBuilder small;
    small.frames = QuicFrames().crypto(0, hello).bytes;
    cases.push_back({"datagram under 1200 bytes", {small.packet()}, {unreadable}});
  }
  {
    QuicPacketBuilder unknown;
    unknown.version = 0x1a2a3a4a;
    unknown.frames = QuicFrames().crypto(0, hello).bytes;
    unknown.paddedTo = 1200;
    cases.push_back({"unknown version", {unknown.packet()}, {unreadable}});
  }
  cases.push_back({"no server name", {initial(QuicFrames().crypto(0, unnamed))}, {unreadable}});
  {
    QuicPacketBuilder reserved;
    reserved.frames = QuicFrames().crypto(0, hello).bytes;
    reserved.reservedBits = 1;
    reserved.paddedTo = 1200;
    cases.push_back({"reserved bits set", {reserved.packet()}, {pending}});
  }
  {
    // A STREAM frame has no place in an Initial: the server closes, nothing of it is taken.
    const Bytes stream = {0x08, 0x00, 0x01, 'x'};
    cases.push_back({"frame not allowed in an Initial",
                     {initial(QuicFrames().crypto(0, hello).raw(stream)),
                      initial(QuicFrames().crypto(0, blocked), 1)},
                     {pending, named("blocked.example")}});
  }
  {
    const Bytes stray = {0x06, 0x00, 0x7F, 0xFF};  // a CRYPTO frame longer than the payload
    cases.push_back({"frame beyond the payload", {initial(QuicFrames().raw(stray))}, {pending}});
  }
  cases.push_back(
      {"beyond the bytes kept",
       {initial(QuicFrames().crypto(0, part(large, 0, half))),
        initial(QuicFrames().crypto(QuicInitialReader::maxCryptoBytes, part(large, 0, 8)), 1)},
       {pending, unreadable}});
  {
    // Every other byte, in pieces that never join.
    QuicFrames frames;
    for (std::size_t at = 0; at < 2 * QuicInitialReader::maxCryptoPieces + 2; at += 2) {
      frames.crypto(at, part(large, at, 1));
    }
    cases.push_back({"too many pieces", {initial(frames)}, {unreadable}});
  }
  {
    Bytes huge = large;
    huge[1] = 0x01;  // a body of more than 64 KB, which the stream bound never holds
    cases.push_back({"larger than the bytes kept",
                     {initial(QuicFrames().crypto(0, part(huge, 0, 600)))},
                     {unreadable}});
  }
  {
    ReadCase endless{"never completes", {}, {}};
    for (std::size_t at = 0; at < QuicInitialReader::maxDatagrams; ++at) {
      endless.datagrams.push_back(initial(QuicFrames().crypto(0, part(large, 0, 100)), at));
      endless.after.push_back(at + 1 < QuicInitialReader::maxDatagrams ? pending : unreadable);
    }
    cases.push_back(std::move(endless));
  }
  return cases;
}

// Flows read in turn on one thread, as the filter reads them: each packet may find another flow's
// keys, or its own after a packet that did not authenticate, on the thread's ciphers.
TEST(QuicInitialReader, FlowsReadInTurn) {
  const auto twoInitials = [](const Bytes& hello, const Bytes& destination) {
    std::vector<Bytes> datagrams;
    const std::size_t half = hello.size() / 2;
    for (const std::size_t from : {std::size_t{0}, half}) {
      QuicPacketBuilder packet;
      packet.destination = destination;
      packet.frames =
          QuicFrames().crypto(from, part(hello, from, from == 0 ? half : hello.size())).bytes;
      packet.packetNumber = from == 0 ? 0 : 1;
      packet.paddedTo = 1200;
      datagrams.push_back(packet.packet());
    }
    return datagrams;
  };
  const auto first = twoInitials(clientHello("large.example.org", 2000), {0x01, 0x02, 0x03, 0x04});
  const auto second = twoInitials(clientHello("other.example.net", 2000), {0x05, 0x06, 0x07, 0x08});
  QuicInitialReader one;
  QuicInitialReader other;
  EXPECT_EQ(one.add(first[0]), pending);
  EXPECT_EQ(other.add(second[0]), pending);
  EXPECT_EQ(one.add(second[1]), pending);  // under the other flow's keys
  EXPECT_EQ(one.add(first[1]), named("large.example.org"));
  EXPECT_EQ(other.add(second[1]), named("other.example.net"));
}

class QuicInitialReads : public testing::TestWithParam<ReadCase> {};

TEST_P(QuicInitialReads, AnswerAfterEachDatagram) {
  const auto& row = GetParam();
  ASSERT_EQ(row.datagrams.size(), row.after.size());
  QuicInitialReader reader;
  for (std::size_t at = 0; at < row.datagrams.size(); ++at) {
    EXPECT_EQ(reader.add(row.datagrams[at]), row.after[at]) << "after datagram " << at;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, QuicInitialReads, testing::ValuesIn(readCases()),
                         [](const testing::TestParamInfo<ReadCase>& info) {
                           std::string name = info.param.name;
                           std::replace_if(
                               name.begin(), name.end(), [](char c) { return !std::isalnum(c); },
                               '_');
                           return name;
                         });

}  // namespace
}  // namespace vantry
