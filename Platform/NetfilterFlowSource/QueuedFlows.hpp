#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/ContentFilter/FilterFlow.hpp"
#include "Platform/FilterHost/LiveFlows.hpp"
#include "Platform/NetfilterFlowSource/DnsNames.hpp"
#include "Platform/NetfilterFlowSource/PacketHeaders.hpp"
#include "Platform/NetfilterFlowSource/QueuedPacket.hpp"
#include "Platform/NetfilterFlowSource/RecentFlowTable.hpp"
#include "Platform/NetfilterFlowSource/StreamReassembly.hpp"
#include "VantryCore/QuicInitial.hpp"

namespace vantry {

// Turns the packets that the rules queue (those of flows without a decision) into flows for
// the filter, and its verdicts into verdicts on packets.
//
// A flow's remote host name is the name that a DNS answer gave its address, if one did.
//
// A new flow is judged on its first packet. A TCP flow whose outbound data the filter wants to
// see has its SYN let through, and its stream is rebuilt from the SYN's sequence number: each
// payload packet goes on to the peer at once, a copy of its bytes kept, unless it is the one that
// makes a look due, which gets the filter's verdict on that look. The first look at an offset is
// due with its first byte; after a verdict that passed nothing and asked to see more, once the
// gap-free prefix holds the bytes asked for, or the stream ends. So a ClientHello cut into any
// number of segments reaches the server, which cannot answer it before it is whole, and the
// segment that completes it waits for the verdict: a refused flow is reset, and the server never
// holds the whole hello. Bytes the filter passes are forgotten; its final word goes with a mark
// the kernel keeps for the connection.
//
// A look ends unfinished, and the flow's outbound data counts as complete (the filter's last word
// decides it), when the stream ends or is reset before the bytes asked for, when they do not come
// within `lookTimeout` of the look's first copied byte, when a segment could not be copied (more
// than `lookBytes` of a look, or bytes that disagree with a copy kept: the peer may hold others
// than the filter saw), and, for the flow whose look began first, when the copies of all flows
// would exceed `copiedBytes`.
//
// A UDP flow's datagrams are shown one by one. A flow's decision is kept by its addresses and
// ports while it is in use, so the packets queued before the kernel knew the decision, and the
// datagrams of a dropped UDP flow (which never gets a confirmed connection to carry a mark), are
// decided alike; a new SYN on the same addresses and ports starts a new flow.
//
// So does a new QUIC connection (UDP to port 443), as one socket can open several: the rules
// queue the client's Initials of an allowed flow too, and an Initial that a server would take as
// opening a connection (it authenticates with the keys of its own connection ID) other than those
// the flow's looks read starts a new flow, read and judged like the first. The rest of the
// connections' Initials (with the connection ID the server chose, or sent again) pass on their
// old decision. While a look at one connection is unfinished, another's Initials are dropped: a
// client retries them, and a look begun afresh could not see what passed before.
//
// Runs on one thread.
class QueuedFlows {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    // Long enough for a client that writes its hello in pieces with pauses between them.
    std::chrono::milliseconds lookTimeout{30000};
    // The most of a stream copied and shown at once: above the largest ClientHello a server
    // accepts, however it is cut into records.
    std::size_t lookBytes = 1 << 20;
    std::size_t copiedBytes = 32 << 20;  // the copies of all flows together
    std::size_t flows = 65536;
    std::chrono::seconds idleFlow{300};
  };

  QueuedFlows(LiveFlows& flows, Limits limits, DnsNames& names);
  QueuedFlows(const QueuedFlows&) = delete;
  QueuedFlows& operator=(const QueuedFlows&) = delete;

  // The verdicts to send now, for this packet.
  std::vector<PacketVerdict> packet(const QueuedPacket& packet, Clock::time_point now);
  // Ends the looks whose wait ran out by `now`; gives the TCP flows refused since the last call
  // without a packet of theirs to carry it (ended so, made room for others, or forgotten), whose
  // connections the caller must refuse itself.
  std::vector<FlowTuple> expire(Clock::time_point now);
  // When `expire` next has work.
  std::optional<Clock::time_point> nextDeadline() const;

  // Shows every flow still inspected to the filter again with what it has of it, as when the
  // filter's state changed; gives the flows it refuses now, so that a watched flow that is now
  // refused is cut without waiting for its next packet.
  std::vector<FlowTuple> judgeAgain(Clock::time_point now);

  // The bytes copied for the looks of all flows now.
  std::size_t copiedBytes() const { return copied_; }

 private:
  using Waits = std::multimap<Clock::time_point, FlowTuple>;
  struct TrackedFlow {
    std::shared_ptr<FilterSocketFlow> flow;
    std::uint32_t synSequence = 0;          // TCP only
    std::optional<std::uint32_t> decision;  // flowMarks::allow or drop, once decided
    // While the outbound data is inspected:
    std::optional<StreamReassembly> stream;  // TCP only
    std::size_t copied = 0;                  // the bytes the stream holds, as counted in copied_
    std::optional<Waits::iterator> wait;     // while the stream holds bytes
    std::uint64_t lookOffset = 0;            // every byte before it is passed
    std::size_t peek = 0;
    std::size_t shown = 0;  // how much of the look at lookOffset the filter has seen
    std::optional<std::uint64_t> finEnd;
    // QUIC only: the keys of the connections whose Initials the flow's looks have read.
    std::vector<QuicInitialKeys> quicConnections;
  };
  // The most QUIC connections one flow opens; its Initials of any more are dropped.
  static constexpr std::size_t maxQuicConnections = 8;

  std::vector<PacketVerdict> tcp(const PacketHeaders& headers, const QueuedPacket& packet,
                                 TrackedFlow* tracked, Clock::time_point now);
  std::vector<PacketVerdict> udp(const PacketHeaders& headers, const QueuedPacket& packet,
                                 TrackedFlow* tracked, Clock::time_point now);
  // The verdict on a QUIC Initial that opens a connection the flow has not read; nothing when
  // the packet goes on its way as any other of the flow's.
  std::optional<PacketVerdict> newQuicConnection(const PacketHeaders& headers,
                                                 const QueuedPacket& packet, TrackedFlow*& tracked,
                                                 Clock::time_point now);
  // Starts tracking a new flow with the filter's verdict, with the QUIC connections the flow on
  // its addresses and ports had read.
  TrackedFlow* start(const PacketHeaders& headers, Clock::time_point now,
                     std::vector<QuicInitialKeys> quicConnections = {});
  // Shows the flow its look when one is due, or at once when `again`.
  void inspect(const FlowTuple& tuple, TrackedFlow& tracked, Clock::time_point now,
               bool again = false);
  // Ends the look unfinished, with the filter's last word; `unseen` when no packet of the flow
  // carries the decision.
  void complete(const FlowTuple& tuple, TrackedFlow& tracked, bool unseen);
  void decide(const FlowTuple& tuple, TrackedFlow& tracked, std::uint32_t decision,
              bool unseen = false);
  // Counts what the flow's stream holds now, and starts or ends its wait to match.
  void account(const FlowTuple& tuple, TrackedFlow& tracked, Clock::time_point now);
  // Ends the looks that began first until the copies fit their bound again.
  void makeRoom(Clock::time_point now);
  PacketVerdict decided(const FlowTuple& tuple, std::uint32_t id, std::uint32_t mark,
                        std::uint32_t decision) const;

  LiveFlows& live_;
  const Limits limits_;
  DnsNames& names_;
  RecentFlowTable<FlowTuple, TrackedFlow> flows_;
  Waits waits_;  // the flows whose streams hold bytes, by the end of their wait
  std::size_t copied_ = 0;
  std::vector<FlowTuple> unseenRefusals_;
};

}  // namespace vantry
