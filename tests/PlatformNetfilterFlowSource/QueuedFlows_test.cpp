#include "Platform/NetfilterFlowSource/QueuedFlows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "Platform/NetfilterFlowSource/FlowMarks.hpp"
#include "tests/PlatformNetfilterFlowSource/PacketBuilder.hpp"
#include "tests/VantryCore/ClientHelloBuilder.hpp"
#include "tests/VantryCore/QuicInitialBuilder.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;
using namespace packets;

// One showing of stream data to the filter. The offset counts payload bytes from 0, so the SYN's
// own sequence number is not included.
struct Look {
  std::uint64_t offset;
  std::string text;
  bool operator==(const Look&) const = default;
};

// Filtering whose verdicts the test writes; it records what the queue showed it.
class ScriptedFlows final : public LiveFlows {
 public:
  // Tests replace these between packets to change the filter's mind in the middle of a flow. Left
  // alone, they allow everything.
  std::function<NewFlowVerdict()> onNewFlow = [] { return NewFlowVerdict::allow(); };
  std::function<DataVerdict(const Look&)> onData = [](const Look&) { return DataVerdict::allow(); };
  std::function<DataVerdict()> onComplete = [] { return DataVerdict::allow(); };

  NewFlowVerdict newFlow(const FilterFlow& flow) override {
    // The cast to a reference throws if the queue describes a flow as anything but a socket flow,
    // which fails the test.
    newFlows.push_back(dynamic_cast<const FilterSocketFlow&>(flow));
    return onNewFlow();
  }
  DataVerdict outboundData(const FilterFlow&, std::uint64_t offset,
                           std::span<const std::uint8_t> bytes) override {
    // Recorded before the scripted answer is asked for, and copied so that the text outlives the
    // span.
    looks.push_back({offset, std::string(bytes.begin(), bytes.end())});
    return onData(looks.back());
  }
  DataVerdict outboundDataComplete(const FilterFlow&) override {
    ++completions;
    return onComplete();
  }

  std::vector<FilterSocketFlow> newFlows;
  std::vector<Look> looks;
  int completions = 0;
};

constexpr std::uint32_t otherBits = 0x00000005;  // another program's part of the mark
constexpr std::uint32_t queuedMark = otherBits | flowMarks::queue;
constexpr std::uint32_t isn = 1000;

// The filter's answer to each chunk of a watched flow: it passes and asks for all that follows.
DataVerdict watching(const Look& look) {
  // Passing exactly what was shown moves the next look past it: after "one" at offset 0, the next
  // look starts at 3.
  return DataVerdict::passAndPeek(static_cast<std::int64_t>(look.text.size()),
                                  std::numeric_limits<std::int64_t>::max());
}

// The expected mark has the queue bit cleared and the other program's bits kept. A decision of 0
// lets this packet go without settling the flow; flowMarks::allow, drop or reject settles it.
PacketVerdict accepted(std::uint32_t id, std::uint32_t decision) {
  return {id, true, otherBits | decision};
}

class QueuedFlowsTest : public testing::Test {
 protected:
  std::vector<PacketVerdict> send(std::uint32_t id, const Bytes& packet) {
    return queue.packet({id, queuedMark, packet}, now);
  }
  // Uses packet id 1 and the same sequence number each time, so a second call is a retransmission.
  std::vector<PacketVerdict> syn() {
    return send(1, ipv4(6, tcpSegment({.sequence = isn, .syn = true, .ack = false})));
  }
  // A data segment at `offset` in the stream.
  std::vector<PacketVerdict> data(std::uint32_t id, std::uint32_t offset, std::string_view text,
                                  bool fin = false) {
    // The SYN takes up one sequence number, so stream offset 0 is isn + 1, or 1001, and offset 5
    // is 1006.
    return send(id,
                ipv4(6, tcpSegment({.sequence = isn + 1 + offset, .fin = fin, .payload = text})));
  }
  void inspectWithPeek(std::int64_t peek) {
    // Inspects outbound data only, with a first look of up to `peek` bytes. The bare SYN must pass
    // at once, since without it the connection could send no data to inspect.
    flows.onNewFlow = [peek] { return NewFlowVerdict::filterData(false, 0, true, peek); };
    ASSERT_EQ(syn(), std::vector{accepted(1, 0)});
  }

  // Declared before the queue because its constructor takes both flows and names.
  ScriptedFlows flows;
  QueuedFlows::Clock::time_point now{};
  DnsNames names{16};
  QueuedFlows queue{flows, QueuedFlows::Limits{}, names};
};

TEST_F(QueuedFlowsTest, ANewFlowIsDescribedFromItsFirstPacket) {
  send(1, ipv6(17, udpDatagram("quic", 8443)));
  ASSERT_EQ(flows.newFlows.size(), 1u);
  const auto& flow = flows.newFlows.front();
  EXPECT_EQ(flow.socketProtocol, 17);
  EXPECT_EQ(flow.remoteFlowEndpoint, FlowEndpoint(HostPortEndpoint{"fd00::2", 8443}));
  // No DNS answer was learned, so there is no name to give.
  EXPECT_FALSE(flow.remoteHostname);
}

TEST(QueuedFlows, NewFlowVerdictsBecomePacketVerdicts) {
  struct Case {
    std::string name;
    NewFlowVerdict verdict;
    int protocol;
    PacketVerdict expected;
    std::uint16_t port = 443;
  };
  const Case cases[] = {
      {"allowTcp", NewFlowVerdict::allow(), 6, accepted(1, flowMarks::allow)},
      {"allowUdp", NewFlowVerdict::allow(), 17, accepted(1, flowMarks::allow)},
      // The rules reset a TCP connection whose packet carries the drop mark.
      {"dropTcp", NewFlowVerdict::drop(), 6, accepted(1, flowMarks::drop)},
      // QUIC gets the mark that the rules drop unanswered, so that browsers fall back to TCP;
      // other datagrams the one that they answer with "port unreachable".
      {"dropQuic", NewFlowVerdict::drop(), 17, accepted(1, flowMarks::drop)},
      {"dropOtherUdp", NewFlowVerdict::drop(), 17, accepted(1, flowMarks::reject), 53},
      {"inboundOnly", NewFlowVerdict::filterData(true, 100, false, 0), 6,
       accepted(1, flowMarks::allow)},
  };
  for (const auto& given : cases) {
    SCOPED_TRACE(given.name);
    ScriptedFlows flows;
    flows.onNewFlow = [&] { return given.verdict; };
    DnsNames names(16);
    QueuedFlows queue(flows, {}, names);
    const Bytes packet = given.protocol == 6
                             ? ipv4(6, tcpSegment({.sequence = isn, .syn = true, .ack = false}))
                             : ipv4(17, udpDatagram("x", given.port));
    EXPECT_EQ(queue.packet({1, queuedMark, packet}, {}), std::vector{given.expected});
  }
}

TEST_F(QueuedFlowsTest, ADroppedUdpFlowStaysDroppedWithoutAskingAgain) {
  flows.onNewFlow = [] { return NewFlowVerdict::drop(); };
  send(1, ipv4(17, udpDatagram("first")));
  EXPECT_EQ(send(2, ipv4(17, udpDatagram("again"))), std::vector{accepted(2, flowMarks::drop)});
  EXPECT_EQ(flows.newFlows.size(), 1u);
}

// A datagram to port 443 holding one client Initial of the connection that `connection` opened,
// with `destination` as its connection ID (the connection's own unless the server chose another),
// carrying `frames`.
Bytes quicInitial(std::uint8_t connection, const wire::QuicFrames& frames,
                  std::optional<std::uint8_t> destination = std::nullopt) {
  wire::QuicPacketBuilder packet;
  packet.destination = Bytes(8, destination.value_or(connection));
  packet.keyConnectionID = Bytes(8, connection);
  packet.frames = frames.bytes;
  packet.paddedTo = 1200;
  const Bytes payload = packet.packet();
  return ipv4(17, udpDatagram(std::string_view(reinterpret_cast<const char*>(payload.data()),
                                               payload.size())));
}

// The Initial that opens a connection, its ClientHello whole or its first or second half.
enum class Hello { whole, firstHalf, secondHalf };
Bytes openingInitial(std::uint8_t connection, Hello part = Hello::whole) {
  const Bytes hello =
      wire::ClientHelloBuilder().serverName("site.test").paddedTo(900, 0).handshake();
  const std::size_t half = hello.size() / 2;
  const auto whole = std::span<const std::uint8_t>(hello);
  wire::QuicFrames frames;
  switch (part) {
    case Hello::whole:
      frames.crypto(0, whole);
      break;
    case Hello::firstHalf:
      frames.crypto(0, whole.first(half));
      break;
    case Hello::secondHalf:
      frames.crypto(half, whole.subspan(half));
      break;
  }
  return quicInitial(connection, frames);
}

TEST_F(QueuedFlowsTest, AnotherQuicConnectionOnAnAllowedFlowIsJudgedAsANewFlow) {
  flows.onNewFlow = [] { return NewFlowVerdict::filterData(false, 0, true, 65535); };
  ASSERT_EQ(send(1, openingInitial(1)), std::vector{accepted(1, flowMarks::allow)});
  const auto asked = flows.looks.size();
  // The allowed connection's own Initials, the first one again and one with the connection ID
  // the server chose (which opens nothing under its own keys), and a 1-RTT packet queued before
  // the kernel knew the decision.
  const Bytes own[] = {openingInitial(1), quicInitial(1, wire::QuicFrames().ack(), 9),
                       ipv4(17, udpDatagram("\x41short"))};
  for (std::uint32_t id = 2; const auto& packet : own) {
    EXPECT_EQ(send(id, packet), std::vector{accepted(id, flowMarks::allow)}) << id;
    ++id;
  }
  EXPECT_EQ(flows.newFlows.size(), 1u);
  EXPECT_EQ(flows.looks.size(), asked);

  // A new connection is shown as a new flow, and its verdict is the flow's.
  flows.onData = [](const Look&) { return DataVerdict::drop(); };
  EXPECT_EQ(send(5, openingInitial(2)), std::vector{accepted(5, flowMarks::drop)});
  EXPECT_EQ(flows.newFlows.size(), 2u);
  EXPECT_EQ(flows.looks.size(), asked + 1);
  // A refused flow stays refused, whichever connection an Initial opens.
  EXPECT_EQ(send(6, openingInitial(3)), std::vector{accepted(6, flowMarks::drop)});
  EXPECT_EQ(flows.newFlows.size(), 2u);
}

TEST_F(QueuedFlowsTest, AnotherQuicConnectionWaitsForTheLookAtTheFirst) {
  flows.onNewFlow = [] { return NewFlowVerdict::filterData(false, 0, true, 65535); };
  flows.onData = [](const Look& look) {
    return DataVerdict::passAndPeek(static_cast<std::int64_t>(look.text.size()), 65535);
  };
  EXPECT_EQ(send(1, openingInitial(1, Hello::firstHalf)), std::vector{accepted(1, 0)});
  // Shown beside the first, another connection's hello could be read by no look: it is dropped.
  EXPECT_EQ(send(2, openingInitial(2, Hello::firstHalf)),
            (std::vector<PacketVerdict>{{2, false, queuedMark}}));
  EXPECT_EQ(flows.looks.size(), 1u);
  flows.onData = [](const Look&) { return DataVerdict::allow(); };
  EXPECT_EQ(send(3, openingInitial(1, Hello::secondHalf)),
            std::vector{accepted(3, flowMarks::allow)});
  // Once the first is judged, the other opens a flow of its own, as often as a socket can.
  for (std::uint8_t connection = 2; connection <= 8; ++connection) {
    EXPECT_EQ(send(connection + 2, openingInitial(connection)),
              std::vector{accepted(connection + 2, flowMarks::allow)});
  }
  EXPECT_EQ(flows.newFlows.size(), 8u);
  EXPECT_EQ(send(11, openingInitial(9)), (std::vector<PacketVerdict>{{11, false, queuedMark}}));
  EXPECT_EQ(send(12, openingInitial(8)), std::vector{accepted(12, flowMarks::allow)});
  EXPECT_EQ(flows.newFlows.size(), 8u);
}

TEST(QueuedFlows, RemembersNoMoreFlowsThanItsLimitForgettingTheLeastRecentlyUsed) {
  ScriptedFlows flows;
  flows.onNewFlow = [] { return NewFlowVerdict::drop(); };
  DnsNames names{16};
  // Room for two flows: after ports 1001, 1002 and 1003, the flow to 1001 is gone.
  QueuedFlows queue{flows, QueuedFlows::Limits{.flows = 2}, names};
  const auto datagram = [&](std::uint32_t id, std::uint16_t port) {
    return queue.packet({id, queuedMark, ipv4(17, udpDatagram("x", port))}, {});
  };
  // The port serves as the packet id too.
  for (const std::uint16_t port : {1001, 1002, 1003}) {
    datagram(port, port);
  }
  ASSERT_EQ(flows.newFlows.size(), 3u);
  // The latest two are remembered, the first was forgotten and is judged anew.
  datagram(4, 1003);
  // Answered from memory, so the count of new flows stays at 3.
  datagram(5, 1002);
  EXPECT_EQ(flows.newFlows.size(), 3u);
  datagram(6, 1001);
  EXPECT_EQ(flows.newFlows.size(), 4u);
}

TEST_F(QueuedFlowsTest, ANewSynOnTheSameAddressesAndPortsIsANewFlow) {
  inspectWithPeek(4096);
  EXPECT_EQ(syn(), std::vector{accepted(1, 0)});  // retransmitted: the same flow
  EXPECT_EQ(flows.newFlows.size(), 1u);
  flows.onData = [](const Look&) { return DataVerdict::passAndPeek(0, 4096); };
  EXPECT_EQ(data(2, 0, "unfinished"), std::vector{accepted(2, 0)});
  flows.onNewFlow = [] { return NewFlowVerdict::drop(); };
  // Another connection, after the first one's end: the first one's inspection ends with it.
  EXPECT_EQ(send(3, ipv4(6, tcpSegment({.sequence = isn + 5000, .syn = true, .ack = false}))),
            std::vector{accepted(3, flowMarks::drop)});
  EXPECT_EQ(flows.completions, 1);
  EXPECT_EQ(queue.copiedBytes(), 0u);
  EXPECT_EQ(send(4, ipv4(6, tcpSegment({.sequence = isn + 5000, .syn = true, .ack = false}))),
            std::vector{accepted(4, flowMarks::drop)});
  EXPECT_EQ(flows.newFlows.size(), 2u);
}

// Without a SYN there is no start to count offsets from, so the packet is allowed and the filter
// is not asked.
TEST_F(QueuedFlowsTest, PacketsOfAConnectionThatBeganBeforeTheFilterPass) {
  EXPECT_EQ(data(7, 500, "mid-stream"), std::vector{accepted(7, flowMarks::allow)});
  EXPECT_TRUE(flows.newFlows.empty());
}

// The filter's answer to a hello that is not yet whole: pass nothing, show me `total` bytes.
std::function<DataVerdict(const Look&)> needing(std::int64_t total) {
  return [total](const Look&) { return DataVerdict::passAndPeek(0, total); };
}

// A filter that peeks at every flow for a hello of 100 bytes and refuses one left unfinished, as
// it does while locked.
ScriptedFlows awaitingHellos() {
  ScriptedFlows flows;
  flows.onNewFlow = [] { return NewFlowVerdict::filterData(false, 0, true, 4096); };
  flows.onData = needing(100);
  flows.onComplete = [] { return DataVerdict::drop(); };
  return flows;
}

TEST_F(QueuedFlowsTest, SegmentsGoOnWithACopyKeptAndTheOneThatCompletesTheLookGetsTheVerdict) {
  inspectWithPeek(4096);
  flows.onData = needing(12);
  // The first byte makes a look due; then nothing until the gap-free prefix holds 12 bytes.
  EXPECT_EQ(data(2, 0, "Hel"), std::vector{accepted(2, 0)});
  EXPECT_EQ(data(3, 8, "orld"), std::vector{accepted(3, 0)});  // after a gap
  EXPECT_EQ(data(4, 0, "Hel"), std::vector{accepted(4, 0)});   // retransmitted
  EXPECT_EQ(send(5, ipv4(6, tcpSegment({.sequence = isn + 1}))), std::vector{accepted(5, 0)});
  EXPECT_EQ(queue.copiedBytes(), 7u);
  EXPECT_EQ(flows.looks, (std::vector<Look>{{0, "Hel"}}));
  flows.onData = [](const Look&) { return DataVerdict::drop(); };
  EXPECT_EQ(data(6, 3, "lo, w"), std::vector{accepted(6, flowMarks::drop)});
  EXPECT_EQ(flows.looks, (std::vector<Look>{{0, "Hel"}, {0, "Hello, world"}}));
  EXPECT_EQ(queue.copiedBytes(), 0u);
  EXPECT_EQ(data(7, 12, "later"), std::vector{accepted(7, flowMarks::drop)});
  EXPECT_EQ(flows.completions, 0);
  EXPECT_FALSE(queue.nextDeadline());
}

TEST_F(QueuedFlowsTest, DataOnASynIsCopiedAndShownLikeAnyOther) {
  flows.onNewFlow = [] { return NewFlowVerdict::filterData(false, 0, true, 4096); };
  flows.onData = needing(10);
  const Bytes synWithData =
      ipv4(6, tcpSegment({.sequence = isn, .syn = true, .ack = false, .payload = "early"}));
  EXPECT_EQ(send(1, synWithData), std::vector{accepted(1, 0)});
  flows.onData = [](const Look&) { return DataVerdict::drop(); };
  EXPECT_EQ(data(2, 5, " data"), std::vector{accepted(2, flowMarks::drop)});
  EXPECT_EQ(flows.looks, (std::vector<Look>{{0, "early"}, {0, "early data"}}));
}

TEST_F(QueuedFlowsTest, PassedBytesStartTheNextLookAtTheirEnd) {
  inspectWithPeek(5);
  flows.onData = [](const Look& look) {
    return look.offset == 0 ? DataVerdict::passAndPeek(5, 100) : DataVerdict::allow();
  };
  EXPECT_EQ(data(2, 5, ", world"), std::vector{accepted(2, 0)});
  EXPECT_EQ(data(3, 0, "Hello"), std::vector{accepted(3, flowMarks::allow)});
  EXPECT_EQ(flows.looks, (std::vector<Look>{{0, "Hello"}, {5, ", world"}}));
}

TEST_F(QueuedFlowsTest, AWatchedFlowIsShownEachNewChunkAndPassesRetransmissionsAtOnce) {
  inspectWithPeek(4096);
  flows.onData = watching;
  EXPECT_EQ(data(2, 0, "one"), std::vector{accepted(2, 0)});
  EXPECT_EQ(data(3, 3, "two"), std::vector{accepted(3, 0)});
  EXPECT_EQ(data(4, 0, "one"), std::vector{accepted(4, 0)});
  EXPECT_EQ(flows.looks, (std::vector<Look>{{0, "one"}, {3, "two"}}));
  EXPECT_FALSE(queue.nextDeadline());  // it keeps no copy, so nothing waits
  // Its end is the last word on it.
  EXPECT_EQ(data(5, 6, "", true), std::vector{accepted(5, flowMarks::allow)});
  EXPECT_EQ(flows.completions, 1);
}

TEST_F(QueuedFlowsTest, TheStreamsEndOrResetLeavesAnUnfinishedLookToTheFiltersLastWord) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "end");
    ScriptedFlows flows = awaitingHellos();
    QueuedFlows queue{flows, QueuedFlows::Limits{}, names};
    const auto segment = [&](std::uint32_t id, Tcp fields) {
      return queue.packet({id, queuedMark, ipv4(6, tcpSegment(fields))}, now);
    };
    segment(1, {.sequence = isn, .syn = true, .ack = false});
    EXPECT_EQ(segment(2, {.sequence = isn + 1, .payload = "abc"}), std::vector{accepted(2, 0)});
    if (reset) {
      // The reset goes on to the server; the flow stays refused.
      EXPECT_EQ(segment(3, {.sequence = isn + 4, .rst = true}), std::vector{accepted(3, 0)});
      EXPECT_EQ(flows.looks, (std::vector<Look>{{0, "abc"}}));
    } else {
      // Its last bytes are shown first.
      EXPECT_EQ(segment(3, {.sequence = isn + 4, .fin = true, .payload = "def"}),
                std::vector{accepted(3, flowMarks::drop)});
      EXPECT_EQ(flows.looks, (std::vector<Look>{{0, "abc"}, {0, "abcdef"}}));
    }
    EXPECT_EQ(flows.completions, 1);
    EXPECT_EQ(segment(4, {.sequence = isn + 7, .payload = "more"}),
              std::vector{accepted(4, flowMarks::drop)});
    // The reset that ends a refused connection goes on, to end it at the server too.
    EXPECT_EQ(segment(5, {.sequence = isn + 7, .rst = true}), std::vector{accepted(5, 0)});
    EXPECT_EQ(queue.copiedBytes(), 0u);
  }
}

TEST_F(QueuedFlowsTest, AResetBeforeAnyDataDecidesNothing) {
  inspectWithPeek(4096);
  EXPECT_EQ(send(2, ipv4(6, tcpSegment({.sequence = isn + 1, .rst = true}))),
            std::vector{accepted(2, 0)});
  EXPECT_EQ(syn(), std::vector{accepted(1, 0)});  // sent again after the reset: the same flow
  flows.onData = [](const Look&) { return DataVerdict::allow(); };
  EXPECT_EQ(data(3, 0, "hello"), std::vector{accepted(3, flowMarks::allow)});
  EXPECT_EQ(flows.completions, 0);
}

TEST_F(QueuedFlowsTest, ALookEndsUnfinishedWhenItsBytesDoNotComeInTime) {
  inspectWithPeek(4096);
  flows.onData = needing(100);
  EXPECT_EQ(data(2, 0, "partial hello"), std::vector{accepted(2, 0)});
  now += 10ms;
  EXPECT_EQ(data(3, 13, " more"), std::vector{accepted(3, 0)});
  // The wait counts from the look's first copied byte: coming in pieces does not prolong it.
  ASSERT_EQ(queue.nextDeadline(), now - 10ms + 30s);
  EXPECT_TRUE(queue.expire(now + 30s - 11ms).empty());
  flows.onComplete = [] { return DataVerdict::drop(); };
  const auto refused = queue.expire(now + 30s);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].destinationPort, 443);
  EXPECT_EQ(flows.completions, 1);
  EXPECT_FALSE(queue.nextDeadline());
  EXPECT_EQ(data(4, 18, "rest"), std::vector{accepted(4, flowMarks::drop)});
}

TEST(QueuedFlows, ASegmentThatCannotBeCopiedFaithfullyEndsTheLook) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::uint32_t, std::string>> segments;  // offset, bytes
  };
  const Case cases[] = {
      {"moreThanTheLookBytes", {{0, "0123456"}, {7, "789"}}},
      {"pastTheLookBytesAfterAGap", {{20, "far"}}},
      {"disagreesWithTheCopy", {{0, "Hello"}, {1, "ELL"}}},
      {"disagreesAfterAGap", {{3, "lo"}, {3, "LO"}}},
  };
  for (const auto& given : cases) {
    SCOPED_TRACE(given.name);
    ScriptedFlows flows = awaitingHellos();
    DnsNames names{16};
    QueuedFlows queue{flows, QueuedFlows::Limits{.lookBytes = 8}, names};
    queue.packet({1, queuedMark, ipv4(6, tcpSegment({.sequence = isn, .syn = true, .ack = false}))},
                 {});
    std::vector<PacketVerdict> last;
    std::uint32_t id = 2;
    for (const auto& [offset, text] : given.segments) {
      last = queue.packet(
          {id++, queuedMark, ipv4(6, tcpSegment({.sequence = isn + 1 + offset, .payload = text}))},
          {});
    }
    EXPECT_EQ(last, std::vector{accepted(id - 1, flowMarks::drop)});
    EXPECT_EQ(flows.completions, 1);
  }
}

TEST(QueuedFlows, CopiesBeyondTheirBoundEndTheLooksThatBeganFirst) {
  ScriptedFlows flows = awaitingHellos();
  DnsNames names{16};
  QueuedFlows queue{flows, QueuedFlows::Limits{.copiedBytes = 10}, names};
  QueuedFlows::Clock::time_point now{};
  const auto segment = [&](std::uint32_t id, std::uint16_t port, Tcp fields) {
    fields.sourcePort = port;
    return queue.packet({id, queuedMark, ipv4(6, tcpSegment(fields))}, now);
  };
  for (const std::uint16_t port : {1001, 1002}) {
    segment(port, port, {.sequence = isn, .syn = true, .ack = false});
  }
  EXPECT_EQ(segment(3, 1001, {.sequence = isn + 1, .payload = "first"}),
            std::vector{accepted(3, 0)});
  now += 1ms;
  EXPECT_EQ(segment(4, 1002, {.sequence = isn + 1, .payload = "second"}),
            std::vector{accepted(4, 0)});
  EXPECT_EQ(queue.copiedBytes(), 6u);
  const auto refused = queue.expire(now);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].sourcePort, 1001);
  EXPECT_EQ(segment(5, 1001, {.sequence = isn + 6, .payload = "!"}),
            std::vector{accepted(5, flowMarks::drop)});
  // The other goes on being judged.
  flows.onData = [](const Look&) { return DataVerdict::allow(); };
  EXPECT_EQ(segment(6, 1002, {.sequence = isn + 7, .fin = true, .payload = "!"}),
            std::vector{accepted(6, flowMarks::allow)});
  EXPECT_EQ(flows.looks.back(), (Look{0, "second!"}));
}

TEST(QueuedFlows, AFlowForgottenWithItsLookUnfinishedIsLeftForItsConnectionToRefuse) {
  ScriptedFlows flows = awaitingHellos();
  DnsNames names{16};
  QueuedFlows queue{flows, QueuedFlows::Limits{.flows = 1}, names};
  const auto segment = [&](std::uint32_t id, std::uint16_t port, Tcp fields) {
    fields.sourcePort = port;
    return queue.packet({id, queuedMark, ipv4(6, tcpSegment(fields))}, {});
  };
  segment(1, 1001, {.sequence = isn, .syn = true, .ack = false});
  segment(2, 1001, {.sequence = isn + 1, .payload = "hel"});
  segment(3, 1002, {.sequence = isn, .syn = true, .ack = false});
  const auto refused = queue.expire({});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].sourcePort, 1001);
  EXPECT_EQ(queue.copiedBytes(), 0u);
}

TEST_F(QueuedFlowsTest, JudgingAgainDecidesWhatTheFilterNowRefusesAndKeepsTheRestOpen) {
  // A watched TCP flow, a TCP flow waiting for the rest of its hello, a watched UDP flow.
  inspectWithPeek(4096);
  flows.onData = watching;
  EXPECT_EQ(data(2, 0, "one"), std::vector{accepted(2, 0)});
  flows.onData = [](const Look&) { return DataVerdict::passAndPeek(0, 4096); };
  const auto otherPort = [](std::string_view text, bool syn) {
    return ipv4(6, tcpSegment({.sequence = isn + (syn ? 0 : 1),
                               .syn = syn,
                               .ack = !syn,
                               .payload = text,
                               .destinationPort = 8443}));
  };
  EXPECT_EQ(send(3, otherPort("", true)), std::vector{accepted(3, 0)});
  EXPECT_EQ(send(4, otherPort("hel", false)), std::vector{accepted(4, 0)});
  EXPECT_EQ(send(5, ipv4(17, udpDatagram("quic"))), std::vector{accepted(5, 0)});
  const auto shownBefore = flows.looks.size();

  // Nothing changes for a filter that keeps its verdicts.
  EXPECT_TRUE(queue.judgeAgain(now).empty());

  flows.onData = [](const Look& look) {
    return look.text.empty() ? DataVerdict::drop() : DataVerdict::passAndPeek(0, 4096);
  };
  // The waiting hello still waits.
  const auto refused = queue.judgeAgain(now);
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].protocol + refused[1].protocol, 6 + 17);
  // Each time, each was shown what it has: the watched ones nothing new at their offsets, the
  // hello what came so far.
  const std::vector<Look> shown(flows.looks.begin() + static_cast<std::ptrdiff_t>(shownBefore),
                                flows.looks.end());
  for (const auto& look : {Look{3, ""}, Look{0, "hel"}, Look{4, ""}}) {
    EXPECT_EQ(std::count(shown.begin(), shown.end(), look), 2) << look.offset << look.text;
  }
  // The refused flows' next packets are refused without asking.
  const auto asked = flows.looks.size();
  EXPECT_EQ(data(6, 3, "two"), std::vector{accepted(6, flowMarks::drop)});
  EXPECT_EQ(send(7, ipv4(17, udpDatagram("quic"))), std::vector{accepted(7, flowMarks::drop)});
  EXPECT_EQ(flows.looks.size(), asked);
}

}  // namespace
}  // namespace vantry
