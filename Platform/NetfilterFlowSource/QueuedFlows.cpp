/*
 * Answers each queued packet with a verdict, asking the filter about its flow where none is
 * decided yet. `packet` finds the flow by its addresses and ports and either repeats the stored
 * decision or goes through `tcp` or `udp`, which call `start` for a new flow. TCP data is held
 * while `inspect` shows the filter the stream; `decide` ends that and releases what is held.
 * `waiting_` keeps the deadlines of flows holding packets, which the caller serves through
 * `nextDeadline` and `expire`. Verdicts that arise where they cannot be returned collect in
 * `forgotten_` and leave with the next returned list.
 */
#include "Platform/NetfilterFlowSource/QueuedFlows.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "Platform/NetfilterFlowSource/FlowMarks.hpp"
#include "Platform/NetfilterFlowSource/LocalSocket.hpp"
#include "Platform/ProcessFacts/AuditToken.hpp"
#include "Platform/ProcessFacts/CgroupTree.hpp"
#include "Platform/ProcessFacts/SocketHolder.hpp"

namespace vantry {
namespace {

constexpr std::uint16_t quicPort = 443;

// A flow still inspected looks at one byte or more: 0 or a negative count becomes 1, and 100000
// with a limit of 65536 becomes 65536. The limit must be at least 1 for the clamp to be defined.
std::size_t clampedPeek(std::int64_t peek, std::size_t limit) {
  return static_cast<std::size_t>(
      std::clamp<std::int64_t>(peek, 1, static_cast<std::int64_t>(limit)));
}

// Lets a packet go on with no decision in its mark, so that the connection's later packets still
// come to the queue.
PacketVerdict undecided(const QueuedPacket& packet) {
  return {packet.id, true, flowMarks::with(packet.mark, 0)};
}

std::shared_ptr<FilterSocketFlow> socketFlow(const PacketHeaders& headers) {
  auto flow = std::make_shared<FilterSocketFlow>();
  flow->identifier = FlowIdentifier::random();
  // Looked for only when a decision needs the process: its socket by the packet's addresses and
  // ports, then, among the processes of the socket's cgroup, the one holding that socket.
  flow->sourceAppAuditToken = SourceAuditToken([tuple = headers.tuple]() -> std::optional<Bytes> {
    const auto socket = localSocket(tuple);
    if (!socket) {
      return std::nullopt;
    }
    const CgroupTree* tree = CgroupTree::system();
    // Without a cgroup for the socket or a tree to look in, there are no members and the search
    // goes straight to every process.
    const auto members =
        socket->cgroup && tree != nullptr ? tree->processes(*socket->cgroup) : std::nullopt;
    auto pid = members ? SocketHolder().among(*members, socket->inode) : std::nullopt;
    if (!pid) {
      // A socket belongs to the cgroup its maker was in: one handed to a process elsewhere, or
      // made before its process moved, is searched for in every process.
      pid = SocketHolder().anyProcess(socket->inode);
    }
    if (!pid) {
      return std::nullopt;
    }
    return AuditToken::forProcess(*pid).bytes();
  });
  flow->socketProtocol = headers.tuple.protocol;
  flow->remoteFlowEndpoint =
      HostPortEndpoint{headers.tuple.destinationText(), headers.tuple.destinationPort};
  return flow;
}

}  // namespace

// The table's callback has no caller to return verdicts to, hence `forgotten_`. Only an undecided
// flow can still hold packets; a decided one has had its held packets answered already.
QueuedFlows::QueuedFlows(LiveFlows& flows, Limits limits, DnsNames& names)
    : live_(flows),
      limits_(limits),
      names_(names),
      flows_(limits.flows, limits.idleFlow, [this](const FlowTuple& tuple, TrackedFlow& tracked) {
        if (!tracked.decision) {
          auto verdicts = complete(tuple, tracked);
          forgotten_.insert(forgotten_.end(), verdicts.begin(), verdicts.end());
        }
      }) {}

std::vector<PacketVerdict> QueuedFlows::packet(const QueuedPacket& packet, Clock::time_point now) {
  const auto headers = parsePacket(packet.bytes);
  if (!headers) {
    return {undecided(packet)};
  }
  TrackedFlow* tracked = flows_.find(headers->tuple, now);
  if (tracked && headers->syn && !headers->ack && tracked->synSequence != headers->sequence) {
    // Not a retransmitted SYN: the addresses and ports are used again, by a new connection.
    if (!tracked->decision) {
      // The old connection's held packets still need an answer. It goes out at the end of this
      // same call, after the verdict for the new SYN.
      const auto verdicts = complete(headers->tuple, *tracked);
      forgotten_.insert(forgotten_.end(), verdicts.begin(), verdicts.end());
    }
    flows_.erase(headers->tuple);
    tracked = nullptr;
  }
  std::vector<PacketVerdict> verdicts;
  if (tracked && tracked->decision) {
    verdicts = {decided(headers->tuple, packet.id, packet.mark, *tracked->decision)};
  } else if (headers->tuple.protocol == PacketHeaders::protocolTCP) {
    verdicts = tcp(*headers, packet, tracked, now);
  } else {
    verdicts = udp(*headers, packet, tracked, now);
  }
  // Drained last, because starting a flow above may itself have made the table forget another one.
  verdicts.insert(verdicts.end(), forgotten_.begin(), forgotten_.end());
  forgotten_.clear();
  return verdicts;
}

// Returns the table's entry even when the filter decided at once, so callers must test `decision`
// first: `stream` exists only for a TCP flow that is to be inspected.
QueuedFlows::TrackedFlow* QueuedFlows::start(const PacketHeaders& headers, Clock::time_point now) {
  TrackedFlow tracked;
  tracked.flow = socketFlow(headers);
  tracked.synSequence = headers.sequence;
  // Set before the filter is asked, so that its first verdict can already use the name.
  tracked.flow->remoteHostname =
      names_.nameOf(headers.tuple.family, headers.tuple.destination, now);
  const NewFlowVerdict verdict = live_.newFlow(*tracked.flow);
  if (std::holds_alternative<NewFlowVerdict::Drop>(verdict.value)) {
    tracked.decision = flowMarks::drop;
  } else if (const auto* data = std::get_if<NewFlowVerdict::FilterData>(&verdict.value);
             data && data->filterOutbound) {
    tracked.peek = clampedPeek(data->peekOutboundBytes, limits_.lookBytes);
    if (headers.tuple.protocol == PacketHeaders::protocolTCP) {
      tracked.stream.emplace(headers.sequence, limits_.lookBytes);
    }
  } else {
    // Reached by a plain allow and also by a verdict that wants data, but not the outbound data.
    tracked.decision = flowMarks::allow;
  }
  return &flows_.insert(headers.tuple, std::move(tracked), now);
}

std::vector<PacketVerdict> QueuedFlows::tcp(const PacketHeaders& headers,
                                            const QueuedPacket& packet, TrackedFlow* tracked,
                                            Clock::time_point now) {
  const auto& tuple = headers.tuple;
  if (!tracked) {
    // Not a SYN: a connection that began while no filter ran, which the system let through.
    if (!headers.syn || headers.ack) {
      return {{packet.id, true, flowMarks::with(packet.mark, flowMarks::allow)}};
    }
    tracked = start(headers, now);
    if (tracked->decision) {
      return {decided(tuple, packet.id, packet.mark, *tracked->decision)};
    }
  }
  if (headers.rst) {
    // The client gave up: what it held back will never be wanted.
    std::vector<PacketVerdict> verdicts;
    for (const auto& held : tracked->held) {
      verdicts.push_back({held.id, false, held.mark});
    }
    tracked->held.clear();
    waiting_.erase(tuple);
    // The filter learns that the flow ended, but its answer is not used: the held packets are
    // dropped, the RST itself goes on, and the entry counts as allowed.
    live_.outboundDataComplete(*tracked->flow);
    tracked->decision = flowMarks::allow;
    verdicts.push_back(undecided(packet));
    return verdicts;
  }
  // A bare SYN must pass, or the handshake would not finish and no data would follow. A FIN
  // without data is not let through here, because it marks where the stream ends.
  if (headers.payload.empty() && !headers.fin) {
    return {undecided(packet)};
  }
  // A SYN's data starts after the sequence number the SYN itself takes.
  const std::uint32_t sequence = headers.sequence + (headers.syn ? 1 : 0);
  auto& stream = *tracked->stream;
  // Sequence numbers are added in 32 bits and wrap as TCP's do. The FIN counts as one more byte: a
  // segment whose data fills offsets 100 to 199 ends at 200, or at 201 with a FIN.
  const std::int64_t end =
      stream.offsetOf(sequence + static_cast<std::uint32_t>(headers.payload.size())) +
      (headers.fin ? 1 : 0);
  // With `lookOffset` at 200, a segment ending at 200 passes, while one ending at 201 is held even
  // if it starts with bytes already passed.
  if (end <= static_cast<std::int64_t>(tracked->lookOffset)) {
    return {undecided(packet)};  // a retransmission of bytes already passed
  }
  stream.add(sequence, headers.payload);
  // No verdict is returned for a held packet until a later step releases it. A retransmission of
  // bytes still held becomes an entry of its own, since its id needs its own answer, and it counts
  // towards `heldPackets`.
  tracked->held.push_back({packet.id, packet.mark, static_cast<std::uint64_t>(end)});
  if (headers.fin) {
    tracked->finEnd = static_cast<std::uint64_t>(end);
  }
  return inspect(tuple, *tracked, now);
}

std::vector<PacketVerdict> QueuedFlows::udp(const PacketHeaders& headers,
                                            const QueuedPacket& packet, TrackedFlow* tracked,
                                            Clock::time_point now) {
  const auto& tuple = headers.tuple;
  if (!tracked) {
    tracked = start(headers, now);
    if (tracked->decision) {
      return {decided(tuple, packet.id, packet.mark, *tracked->decision)};
    }
  }
  // A datagram is answered in this same call, whole or not at all. With a peek of 1200, a payload
  // of 1350 is shown up to 1200, yet `lookOffset` then moves by 1350.
  const auto look = headers.payload.first(std::min(headers.payload.size(), tracked->peek));
  const DataVerdict verdict = live_.outboundData(*tracked->flow, tracked->lookOffset, look);
  if (std::holds_alternative<DataVerdict::Drop>(verdict.value)) {
    tracked->decision = flowMarks::drop;
  } else if (const auto* more = std::get_if<DataVerdict::PassAndPeek>(&verdict.value);
             more && more->peekBytes > 0) {
    // A datagram cannot wait for the next one: it goes, and the next is shown after it.
    tracked->lookOffset += headers.payload.size();
    tracked->peek = clampedPeek(more->peekBytes, limits_.lookBytes);
    return {undecided(packet)};
  } else {
    // Also the result when the filter passes the data but asks to see nothing more.
    tracked->decision = flowMarks::allow;
  }
  return {decided(tuple, packet.id, packet.mark, *tracked->decision)};
}

// Each turn shows the filter the gap-free bytes from `lookOffset`, up to `peek`, until the look
// stops growing or a decision falls. A segment that arrives ahead of a gap does not lengthen the
// prefix, so it waits without a new question to the filter. Returns the verdicts of all packets
// released on the way.
std::vector<PacketVerdict> QueuedFlows::inspect(const FlowTuple& tuple, TrackedFlow& tracked,
                                                Clock::time_point now, bool again) {
  std::vector<PacketVerdict> verdicts;
  auto& stream = *tracked.stream;
  while (true) {
    // With the limit at 128, the 129th held packet ends the inspection before the filter is shown
    // anything further.
    if (tracked.held.size() > limits_.heldPackets) {
      auto rest = complete(tuple, tracked);
      verdicts.insert(verdicts.end(), rest.begin(), rest.end());
      return verdicts;
    }
    const auto prefix = stream.contiguous();
    const auto look = prefix.first(std::min(prefix.size(), tracked.peek));
    // `again` is used up by the first look that has not grown, so it allows one repeated showing
    // and the loop still ends.
    if (look.size() <= tracked.shown && !std::exchange(again, false)) {
      break;
    }
    const DataVerdict verdict = live_.outboundData(*tracked.flow, tracked.lookOffset, look);
    std::optional<std::uint32_t> decision;
    if (std::holds_alternative<DataVerdict::Drop>(verdict.value)) {
      decision = flowMarks::drop;
    } else if (const auto* more = std::get_if<DataVerdict::PassAndPeek>(&verdict.value);
               !more || more->peekBytes <= 0) {
      decision = flowMarks::allow;  // asking to see nothing more lets the rest through
    }
    if (decision) {
      // `decide` destroys the stream, so neither `stream` nor `look` may be used after it.
      auto rest = decide(tuple, tracked, *decision);
      verdicts.insert(verdicts.end(), rest.begin(), rest.end());
      return verdicts;
    }
    const auto& more = std::get<DataVerdict::PassAndPeek>(verdict.value);
    tracked.peek = clampedPeek(more.peekBytes, limits_.lookBytes);
    if (more.passBytes <= 0) {
      // Nothing was passed, so only a longer look is worth showing. With 1100 bytes there and 500
      // shown, a new peek of 800 brings another turn; a peek of 500 ends the loop.
      tracked.shown = look.size();
      continue;
    }
    tracked.lookOffset += static_cast<std::uint64_t>(more.passBytes);
    // The next look starts at the new offset, of which the filter has seen nothing yet.
    tracked.shown = 0;
    waiting_.erase(tuple);  // progress: a new wait begins
    stream.discardBefore(tracked.lookOffset);
    // Packets still held stay in front, the passed ones move to the back. If `lookOffset` goes
    // from 200 to 500, packets ending at 450 and 500 are released, while one ending at 700 stays,
    // though part of its data is passed.
    auto passed = std::stable_partition(
        tracked.held.begin(), tracked.held.end(),
        [&](const HeldPacket& held) { return held.end > tracked.lookOffset; });
    // Segments may have been queued out of order; they leave in stream order.
    std::sort(passed, tracked.held.end(),
              [](const HeldPacket& a, const HeldPacket& b) { return a.end < b.end; });
    for (auto at = passed; at != tracked.held.end(); ++at) {
      verdicts.push_back({at->id, true, flowMarks::with(at->mark, 0)});
    }
    tracked.held.erase(passed, tracked.held.end());
  }
  // `finEnd` includes the FIN's own place: data ending at 700 gives 701, which a prefix reaching
  // 700 satisfies. No more bytes can come then, so the filter is asked for its final word instead
  // of waiting for the timeout.
  const std::uint64_t prefixEnd = stream.start() + stream.contiguous().size();
  if (tracked.finEnd && prefixEnd + 1 >= *tracked.finEnd) {
    auto rest = complete(tuple, tracked);
    verdicts.insert(verdicts.end(), rest.begin(), rest.end());
    return verdicts;
  }
  if (tracked.held.empty()) {
    waiting_.erase(tuple);
  } else {
    // Keeps a deadline that is already set, so more packets do not prolong the wait: with 200 ms,
    // one held at 0 ms and another at 150 ms both end at 200 ms, unless the filter passes bytes
    // before.
    waiting_.try_emplace(tuple, now + limits_.lookTimeout);
  }
  return verdicts;
}

// Asks for the filter's final word on a flow that is to show no more data. Only a drop refuses it;
// any other answer allows it.
std::vector<PacketVerdict> QueuedFlows::complete(const FlowTuple& tuple, TrackedFlow& tracked) {
  const DataVerdict verdict = live_.outboundDataComplete(*tracked.flow);
  const bool drop = std::holds_alternative<DataVerdict::Drop>(verdict.value);
  return decide(tuple, tracked, drop ? flowMarks::drop : flowMarks::allow);
}

// Makes the decision final: held packets are answered in stream order, and the entry stays in the
// table without its stream, so that later packets of the flow get the same answer. It erases the
// flow from `waiting_`, so it must not run inside a loop over that map.
std::vector<PacketVerdict> QueuedFlows::decide(const FlowTuple& tuple, TrackedFlow& tracked,
                                               std::uint32_t decision) {
  std::sort(tracked.held.begin(), tracked.held.end(),
            [](const HeldPacket& a, const HeldPacket& b) { return a.end < b.end; });
  std::vector<PacketVerdict> verdicts;
  for (const auto& held : tracked.held) {
    verdicts.push_back(decided(tuple, held.id, held.mark, decision));
  }
  tracked.decision = decision;
  tracked.held.clear();
  tracked.stream.reset();
  waiting_.erase(tuple);
  return verdicts;
}

// A true verdict with a refusing mark sends the packet back to the rules, which then refuse it. A
// refused datagram to port 443 is dropped here, one to port 53 goes on with the reject mark, and a
// refused TCP packet to port 443 with the drop mark.
PacketVerdict QueuedFlows::decided(const FlowTuple& tuple, std::uint32_t id, std::uint32_t mark,
                                   std::uint32_t decision) const {
  // A refused TCP packet goes on with the mark, for the rule that resets the connection; a
  // refused datagram, but for QUIC's (dropped so that the browser falls back to TCP), with the
  // mark of the rule that answers "port unreachable".
  if (decision == flowMarks::drop && tuple.protocol != PacketHeaders::protocolTCP) {
    if (tuple.destinationPort == quicPort) {
      return {id, false, mark};
    }
    return {id, true, flowMarks::with(mark, flowMarks::reject)};
  }
  return {id, true, flowMarks::with(mark, decision)};
}

std::vector<PacketVerdict> QueuedFlows::expire(Clock::time_point now) {
  // Collected first, because completing a flow erases it from the map being walked.
  std::vector<FlowTuple> due;
  for (const auto& [tuple, deadline] : waiting_) {
    // A deadline equal to `now` is due, so a caller that wakes exactly at `nextDeadline` finds
    // work.
    if (deadline <= now) {
      due.push_back(tuple);
    }
  }
  return completeAll(due, now);
}

std::vector<PacketVerdict> QueuedFlows::completeAll(const std::vector<FlowTuple>& tuples,
                                                    Clock::time_point now) {
  std::vector<PacketVerdict> verdicts;
  for (const auto& tuple : tuples) {
    if (TrackedFlow* tracked = flows_.find(tuple, now); tracked && !tracked->decision) {
      auto rest = complete(tuple, *tracked);
      verdicts.insert(verdicts.end(), rest.begin(), rest.end());
    }
    // Erased even when the table no longer has the flow, or a stale deadline would stay the
    // earliest and come due again and again.
    waiting_.erase(tuple);
  }
  verdicts.insert(verdicts.end(), forgotten_.begin(), forgotten_.end());
  forgotten_.clear();
  return verdicts;
}

QueuedFlows::Rejudged QueuedFlows::judgeAgain(Clock::time_point now) {
  Rejudged rejudged;
  for (const auto& tuple : flows_.keys()) {
    TrackedFlow* tracked = flows_.find(tuple, now);
    if (!tracked || tracked->decision) {
      continue;
    }
    if (tracked->stream) {
      // The last argument shows the stream again even though no byte was added, and even when
      // nothing has arrived yet.
      auto verdicts = inspect(tuple, *tracked, now, true);
      rejudged.verdicts.insert(rejudged.verdicts.end(), verdicts.begin(), verdicts.end());
    } else {
      // A datagram flow holds nothing: its next datagram is judged with the new verdict.
      const DataVerdict verdict = live_.outboundData(*tracked->flow, tracked->lookOffset, {});
      // An answer that still asks for data leaves the flow as it was, with its earlier `peek`.
      const auto* more = std::get_if<DataVerdict::PassAndPeek>(&verdict.value);
      if (std::holds_alternative<DataVerdict::Drop>(verdict.value)) {
        tracked->decision = flowMarks::drop;
      } else if (!more || more->peekBytes <= 0) {
        tracked->decision = flowMarks::allow;
      }
    }
    // A flow refused here may hold no packet that could carry the mark, so its addresses and ports
    // are reported as well. One still undecided does not compare equal.
    if (tracked->decision == flowMarks::drop) {
      rejudged.dropped.push_back(tuple);
    }
  }
  rejudged.verdicts.insert(rejudged.verdicts.end(), forgotten_.begin(), forgotten_.end());
  forgotten_.clear();
  return rejudged;
}

// Nothing when no flow holds packets; the time returned may already have passed.
std::optional<QueuedFlows::Clock::time_point> QueuedFlows::nextDeadline() const {
  std::optional<Clock::time_point> next;
  for (const auto& [tuple, deadline] : waiting_) {
    if (!next || deadline < *next) {
      next = deadline;
    }
  }
  return next;
}

// Flows that are watched but hold no packet are not in `waiting_` and stay undecided.
std::vector<PacketVerdict> QueuedFlows::completeAll(Clock::time_point now) {
  std::vector<FlowTuple> holding;
  for (const auto& [tuple, deadline] : waiting_) {
    holding.push_back(tuple);
  }
  return completeAll(holding, now);
}

}  // namespace vantry
