#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "Platform/ContentFilter/FilterFlow.hpp"
#include "Platform/FilterHost/LiveFlows.hpp"
#include "Platform/NetfilterFlowSource/DnsNames.hpp"
#include "Platform/NetfilterFlowSource/PacketHeaders.hpp"
#include "Platform/NetfilterFlowSource/QueuedPacket.hpp"
#include "Platform/NetfilterFlowSource/RecentFlowTable.hpp"
#include "Platform/NetfilterFlowSource/StreamReassembly.hpp"

namespace vantry {

// Turns the packets that the rules queue (those of flows without a decision) into flows for
// the filter, and its verdicts into verdicts on packets.
//
// A flow's remote host name is the name that a DNS answer gave its address, if one did.
//
// A new flow is judged on its first packet. A TCP flow whose outbound data the filter wants to
// see has its SYN let through and its payload packets held: the stream is rebuilt from the SYN's
// sequence number and each time its gap-free prefix grows, the filter is shown as much of it as
// its last verdict asked for. Bytes it passes release the packets that carried them; its final
// word releases the rest with a mark the kernel keeps for the connection (a dropped TCP flow is
// reset). Held packets wait at most `lookTimeout` for the bytes the filter asked for; then the
// flow's outbound data counts as complete. A UDP flow's datagrams are shown one by one. A flow's
// decision is kept by its addresses and ports while it is in use, so the packets queued before
// the kernel knew the decision, and the datagrams of a dropped UDP flow (which never gets a
// confirmed connection to carry a mark), are decided alike; a new SYN on the same addresses and
// ports starts a new flow.
//
// Runs on one thread.
class QueuedFlows {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::chrono::milliseconds lookTimeout{200};
    std::size_t lookBytes = 65536;  // the most of a stream held and shown at once
    std::size_t heldPackets = 128;  // per flow; beyond, its outbound data counts as complete
    std::size_t flows = 65536;
    std::chrono::seconds idleFlow{300};
  };

  QueuedFlows(LiveFlows& flows, Limits limits, DnsNames& names);
  QueuedFlows(const QueuedFlows&) = delete;
  QueuedFlows& operator=(const QueuedFlows&) = delete;

  // The verdicts to send now: for this packet, unless it is held, and for held packets it
  // releases.
  std::vector<PacketVerdict> packet(const QueuedPacket& packet, Clock::time_point now);
  // The verdicts on the packets of flows whose wait ran out by `now`.
  std::vector<PacketVerdict> expire(Clock::time_point now);
  // When `expire` next has work.
  std::optional<Clock::time_point> nextDeadline() const;
  // Ends the inspection of every flow that holds packets, as when the filter stops.
  std::vector<PacketVerdict> completeAll(Clock::time_point now);

  struct Rejudged {
    std::vector<PacketVerdict> verdicts;  // on the packets held by flows it decided
    std::vector<FlowTuple> dropped;       // the flows it refused now
  };
  // Shows every flow still inspected to the filter again with what it has of it, as when the
  // filter's state changed: a watched flow that is now refused is decided without waiting for
  // its next packet.
  Rejudged judgeAgain(Clock::time_point now);

 private:
  struct HeldPacket {
    std::uint32_t id = 0;
    std::uint32_t mark = 0;
    std::uint64_t end = 0;  // the stream offset after its data (and its FIN)
  };
  struct TrackedFlow {
    std::shared_ptr<FilterSocketFlow> flow;
    std::uint32_t synSequence = 0;          // TCP only
    std::optional<std::uint32_t> decision;  // flowMarks::allow or drop, once decided
    // While the outbound data is inspected:
    std::optional<StreamReassembly> stream;  // TCP only
    std::vector<HeldPacket> held;
    std::uint64_t lookOffset = 0;  // every byte before it is passed
    std::size_t peek = 0;
    std::size_t shown = 0;  // how much of the look at lookOffset the filter has seen
    std::optional<std::uint64_t> finEnd;
  };

  std::vector<PacketVerdict> tcp(const PacketHeaders& headers, const QueuedPacket& packet,
                                 TrackedFlow* tracked, Clock::time_point now);
  std::vector<PacketVerdict> udp(const PacketHeaders& headers, const QueuedPacket& packet,
                                 TrackedFlow* tracked, Clock::time_point now);
  // Starts tracking a new flow with the filter's verdict; nothing when it decided the flow.
  TrackedFlow* start(const PacketHeaders& headers, Clock::time_point now);
  // Shows the flow its look once it grew, or at once when `again`.
  std::vector<PacketVerdict> inspect(const FlowTuple& tuple, TrackedFlow& tracked,
                                     Clock::time_point now, bool again = false);
  std::vector<PacketVerdict> complete(const FlowTuple& tuple, TrackedFlow& tracked);
  std::vector<PacketVerdict> completeAll(const std::vector<FlowTuple>& tuples,
                                         Clock::time_point now);
  std::vector<PacketVerdict> decide(const FlowTuple& tuple, TrackedFlow& tracked,
                                    std::uint32_t decision);
  PacketVerdict decided(const FlowTuple& tuple, std::uint32_t id, std::uint32_t mark,
                        std::uint32_t decision) const;

  LiveFlows& live_;
  const Limits limits_;
  DnsNames& names_;
  std::vector<PacketVerdict> forgotten_;  // verdicts for the held packets of forgotten flows
  RecentFlowTable<FlowTuple, TrackedFlow> flows_;
  // The flows holding packets, with the end of their wait for more bytes.
  std::unordered_map<FlowTuple, Clock::time_point> waiting_;
};

}  // namespace vantry
