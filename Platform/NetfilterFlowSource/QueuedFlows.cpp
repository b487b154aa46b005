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

QueuedFlows::QueuedFlows(LiveFlows& flows, Limits limits, DnsNames& names)
    : live_(flows),
      limits_(limits),
      names_(names),
      flows_(limits.flows, limits.idleFlow, [this](const FlowTuple& tuple, TrackedFlow& tracked) {
        if (!tracked.decision) {
          complete(tuple, tracked, true);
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
      complete(headers->tuple, *tracked, false);
    }
    flows_.erase(headers->tuple);
    tracked = nullptr;
  }
  if (auto verdict = newQuicConnection(*headers, packet, tracked, now)) {
    return {*verdict};
  }
  if (tracked && tracked->decision) {
    // The reset that ends a refused connection at its program goes on, so that the server and
    // the connection's tracking end it too: a port used again later starts afresh.
    if (headers->rst && *tracked->decision == flowMarks::drop) {
      return {undecided(packet)};
    }
    return {decided(headers->tuple, packet.id, packet.mark, *tracked->decision)};
  }
  if (headers->tuple.protocol == PacketHeaders::protocolTCP) {
    return tcp(*headers, packet, tracked, now);
  }
  return udp(*headers, packet, tracked, now);
}

std::optional<PacketVerdict> QueuedFlows::newQuicConnection(const PacketHeaders& headers,
                                                            const QueuedPacket& packet,
                                                            TrackedFlow*& tracked,
                                                            Clock::time_point now) {
  const auto& tuple = headers.tuple;
  // Only a long header can be an Initial; the short headers that carry a connection's data are
  // not looked into.
  if (tuple.protocol != PacketHeaders::protocolUDP || tuple.destinationPort != quicPort ||
      headers.payload.empty() || (headers.payload[0] & 0x80) == 0) {
    return std::nullopt;
  }
  QuicInitialReader opening;
  (void)opening.add(headers.payload);
  const QuicInitialKeys* keys = opening.keys();
  if (!keys) {
    return std::nullopt;  // no server would open a connection with it
  }
  if (!tracked) {
    tracked = start(headers, now, {*keys});
    return std::nullopt;
  }
  auto& connections = tracked->quicConnections;
  if (std::ranges::find(connections, *keys) != connections.end()) {
    return std::nullopt;
  }
  if (!tracked->decision && connections.empty()) {
    // Its first datagram opened no connection: this is its first.
    connections.push_back(*keys);
    return std::nullopt;
  }
  if (tracked->decision == flowMarks::drop) {
    return std::nullopt;
  }
  if (!tracked->decision || connections.size() >= maxQuicConnections) {
    return PacketVerdict{packet.id, false, packet.mark};
  }
  auto known = std::move(connections);
  known.push_back(*keys);
  flows_.erase(tuple);
  tracked = start(headers, now, std::move(known));
  return std::nullopt;
}

QueuedFlows::TrackedFlow* QueuedFlows::start(const PacketHeaders& headers, Clock::time_point now,
                                             std::vector<QuicInitialKeys> quicConnections) {
  TrackedFlow tracked;
  tracked.flow = socketFlow(headers);
  tracked.synSequence = headers.sequence;
  tracked.quicConnections = std::move(quicConnections);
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
    // The client gave up, or says so: a look it left unfinished is the filter's to decide, and
    // the reset goes on to end the connection at the server too. Before any data there is nothing
    // to decide: so a connection whose SYN met a stale one at the server, reset and sent again,
    // goes on.
    if (tracked->lookOffset > 0 || tracked->shown > 0 || tracked->copied > 0) {
      complete(tuple, *tracked, false);
    }
    return {undecided(packet)};
  }
  if (headers.payload.empty() && !headers.fin) {
    return {undecided(packet)};
  }
  // A SYN's data starts after the sequence number the SYN itself takes.
  const std::uint32_t sequence = headers.sequence + (headers.syn ? 1 : 0);
  auto& stream = *tracked->stream;
  const std::int64_t end =
      stream.offsetOf(sequence + static_cast<std::uint32_t>(headers.payload.size())) +
      (headers.fin ? 1 : 0);
  if (end <= static_cast<std::int64_t>(tracked->lookOffset)) {
    return {undecided(packet)};  // a retransmission of bytes already passed
  }
  const bool kept = stream.add(sequence, headers.payload);
  if (headers.fin) {
    tracked->finEnd = static_cast<std::uint64_t>(end);
  }
  if (kept) {
    inspect(tuple, *tracked, now);
  } else {
    complete(tuple, *tracked, false);
  }
  if (!tracked->decision) {
    account(tuple, *tracked, now);
    makeRoom(now);
  }
  if (tracked->decision) {
    return {decided(tuple, packet.id, packet.mark, *tracked->decision)};
  }
  // A segment that does not finish the look goes on: the peer can do nothing with it alone.
  return {undecided(packet)};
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

void QueuedFlows::inspect(const FlowTuple& tuple, TrackedFlow& tracked, Clock::time_point now,
                          bool again) {
  auto& stream = *tracked.stream;
  while (true) {
    const auto prefix = stream.contiguous();
    const auto look = prefix.first(std::min(prefix.size(), tracked.peek));
    const bool ended = tracked.finEnd && stream.start() + prefix.size() + 1 >= *tracked.finEnd;
    // The first look at an offset is due with its first byte; a look the filter asked to see
    // more of, once it holds what it asked for or the stream ends.
    const bool due =
        look.size() > tracked.shown && (tracked.shown == 0 || look.size() >= tracked.peek || ended);
    if (!due && !std::exchange(again, false)) {
      if (ended) {
        complete(tuple, tracked, false);
      }
      return;
    }
    const DataVerdict verdict = live_.outboundData(*tracked.flow, tracked.lookOffset, look);
    if (std::holds_alternative<DataVerdict::Drop>(verdict.value)) {
      decide(tuple, tracked, flowMarks::drop);
      return;
    }
    const auto* more = std::get_if<DataVerdict::PassAndPeek>(&verdict.value);
    if (!more || more->peekBytes <= 0) {
      decide(tuple, tracked, flowMarks::allow);  // asking to see nothing more lets the rest through
      return;
    }
    tracked.peek = clampedPeek(more->peekBytes, limits_.lookBytes);
    if (more->passBytes <= 0) {
      tracked.shown = look.size();
      continue;
    }
    tracked.lookOffset += static_cast<std::uint64_t>(more->passBytes);
    tracked.shown = 0;
    stream.discardBefore(tracked.lookOffset);
    // Progress: a new wait begins.
    if (tracked.wait) {
      waits_.erase(*tracked.wait);
      tracked.wait.reset();
    }
    account(tuple, tracked, now);
  }
}

void QueuedFlows::account(const FlowTuple& tuple, TrackedFlow& tracked, Clock::time_point now) {
  const std::size_t held = tracked.stream ? tracked.stream->heldBytes() : 0;
  copied_ = copied_ - tracked.copied + held;
  tracked.copied = held;
  if (held == 0 && tracked.wait) {
    waits_.erase(*tracked.wait);
    tracked.wait.reset();
  } else if (held > 0 && !tracked.wait) {
    tracked.wait = waits_.emplace(now + limits_.lookTimeout, tuple);
  }
}

void QueuedFlows::makeRoom(Clock::time_point now) {
  while (copied_ > limits_.copiedBytes && !waits_.empty()) {
    const FlowTuple first = waits_.begin()->second;
    TrackedFlow* tracked = flows_.find(first, now);
    if (!tracked) {
      continue;  // forgotten as idle meanwhile, which ended its look
    }
    complete(first, *tracked, true);
  }
}

void QueuedFlows::complete(const FlowTuple& tuple, TrackedFlow& tracked, bool unseen) {
  const DataVerdict verdict = live_.outboundDataComplete(*tracked.flow);
  const bool drop = std::holds_alternative<DataVerdict::Drop>(verdict.value);
  decide(tuple, tracked, drop ? flowMarks::drop : flowMarks::allow, unseen);
}

void QueuedFlows::decide(const FlowTuple& tuple, TrackedFlow& tracked, std::uint32_t decision,
                         bool unseen) {
  tracked.decision = decision;
  tracked.stream.reset();
  account(tuple, tracked, {});
  if (unseen && decision == flowMarks::drop && tuple.protocol == PacketHeaders::protocolTCP) {
    unseenRefusals_.push_back(tuple);
  }
}

PacketVerdict QueuedFlows::decided(const FlowTuple& tuple, std::uint32_t id, std::uint32_t mark,
                                   std::uint32_t decision) const {
  // A refused TCP packet goes on with the mark, for the rule that resets the connection; a
  // refused QUIC datagram too, for the rule that drops it silently (so that the browser falls
  // back to TCP) and marks its connection refused, ending any other QUIC connection on the same
  // addresses and ports; any other refused datagram with the mark of the rule that answers "port
  // unreachable".
  if (decision == flowMarks::drop && tuple.protocol != PacketHeaders::protocolTCP &&
      tuple.destinationPort != quicPort) {
    return {id, true, flowMarks::with(mark, flowMarks::reject)};
  }
  return {id, true, flowMarks::with(mark, decision)};
}

std::vector<FlowTuple> QueuedFlows::expire(Clock::time_point now) {
  while (!waits_.empty() && waits_.begin()->first <= now) {
    const FlowTuple due = waits_.begin()->second;
    if (TrackedFlow* tracked = flows_.find(due, now); tracked && !tracked->decision) {
      complete(due, *tracked, true);
    }
  }
  return std::exchange(unseenRefusals_, {});
}

std::vector<FlowTuple> QueuedFlows::judgeAgain(Clock::time_point now) {
  std::vector<FlowTuple> refused;
  for (const auto& tuple : flows_.keys()) {
    TrackedFlow* tracked = flows_.find(tuple, now);
    if (!tracked || tracked->decision) {
      continue;
    }
    if (tracked->stream) {
      inspect(tuple, *tracked, now, true);
    } else {
      // A datagram flow holds nothing: its next datagram is judged with the new verdict.
      const DataVerdict verdict = live_.outboundData(*tracked->flow, tracked->lookOffset, {});
      const auto* more = std::get_if<DataVerdict::PassAndPeek>(&verdict.value);
      if (std::holds_alternative<DataVerdict::Drop>(verdict.value)) {
        tracked->decision = flowMarks::drop;
      } else if (!more || more->peekBytes <= 0) {
        tracked->decision = flowMarks::allow;
      }
    }
    if (tracked->decision == flowMarks::drop) {
      refused.push_back(tuple);
    }
  }
  return refused;
}

std::optional<QueuedFlows::Clock::time_point> QueuedFlows::nextDeadline() const {
  if (waits_.empty()) {
    return std::nullopt;
  }
  return waits_.begin()->first;
}

}  // namespace vantry
