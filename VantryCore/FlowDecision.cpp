/*
 * Decides step by step what happens to a network flow: allow it, apply an enforcement, or look at
 * more of its first bytes. newFlow takes the first step from host, transport and port;
 * continuation turns a step that needs following into an InspectedFlow, and afterHello or
 * afterInitial turns what was read into the next step, which may be another peek. The host's
 * subject travels with the peeks so that it can be judged again at the end. The state is passed in
 * at each judgement, so a later one can differ from an earlier one.
 */
#include "VantryCore/FlowDecision.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vantry {
namespace {

// DNS and multicast DNS must always get through, or no name could be resolved at all.
constexpr std::array<std::uint16_t, 2> alwaysAllowedPorts{53, 5353};
constexpr std::uint16_t tlsPort = 443;

// QUIC is inferred from UDP to port 443; UDP without a known remote port counts as other.
Carrier carrierOf(Transport transport, std::optional<std::uint16_t> remotePort) {
  if (transport == Transport::tcp) {
    return Carrier::tcp;
  }
  if (transport == Transport::udp && remotePort == tlsPort) {
    return Carrier::quic;
  }
  return Carrier::other;
}

}  // namespace

std::string_view rawValue(Carrier carrier) {
  switch (carrier) {
    case Carrier::tcp:
      return "tcp";
    case Carrier::quic:
      return "quic";
    case Carrier::other:
      return "other";
  }
  return "other";
}

// Compares with rawValue's own output, so both directions share one set of texts; a new Carrier
// must join this list to be read back.
std::optional<Carrier> carrierFromRawValue(std::string_view rawValue) {
  for (const auto carrier : {Carrier::tcp, Carrier::quic, Carrier::other}) {
    if (vantry::rawValue(carrier) == rawValue) {
      return carrier;
    }
  }
  return std::nullopt;
}

std::string_view rawValue(NameSource source) { return source == NameSource::host ? "host" : "sni"; }

FlowName::FlowName(std::string_view text) {
  if (text.size() <= inlineCapacity) {
    std::copy(text.begin(), text.end(), inline_.begin());
    size_ = static_cast<std::uint8_t>(text.size());
  } else {
    spilled_ = text;
  }
}

// A name read from a TCP ClientHello gives "name=example.com from=sni carrier=tcp".
std::string FlowSubject::description() const {
  if (const auto* named = std::get_if<Named>(&value)) {
    return fmt::format("name={} from={} carrier={}", named->name.text(), rawValue(named->source),
                       rawValue(named->carrier));
  }
  return "name=- from=quic";
}

FlowStep FlowStep::newFlow(std::optional<std::string_view> host, Transport transport,
                           std::optional<std::uint16_t> remotePort, const VantryState& state) {
  // Checked before the host, so a blocked name does not stop port 53 or 5353, whatever the
  // transport.
  if (remotePort &&
      std::ranges::find(alwaysAllowedPorts, *remotePort) != alwaysAllowedPorts.end()) {
    return allow();
  }
  const bool isTLSPort = remotePort == tlsPort;
  if (host) {
    auto subject = FlowSubject::named(*host, NameSource::host, carrierOf(transport, remotePort));
    if (const auto enforcement = state.enforcement(subject)) {
      return enforce(*enforcement, std::move(subject));
    }
    // A name that is not blocked says nothing of the site that the ClientHello asks for.
    if (isTLSPort && transport == Transport::tcp) {
      return peekHello(ServerNamePeek::initialBytes, std::move(subject));
    }
    if (isTLSPort && transport == Transport::udp) {
      return peekInitial(std::move(subject));
    }
    return allow();
  }
  // Without a host, the flow's own bytes must supply the name; port 443 over any other transport
  // is allowed without a look.
  if (isTLSPort) {
    switch (transport) {
      case Transport::tcp:
        return peekHello(ServerNamePeek::initialBytes);
      case Transport::udp:
        return peekInitial();
      case Transport::other:
        break;
    }
  }
  return allow();
}

FlowStep FlowStep::judging(FlowSubject subject, const VantryState& state) {
  if (const auto enforcement = state.enforcement(subject)) {
    return enforce(*enforcement, std::move(subject));
  }
  return allow();
}

// Gives nothing for an allowed flow, nor for an enforcement other than watch.
std::optional<InspectedFlow> FlowStep::continuation() const {
  if (const auto* peek = std::get_if<PeekHello>(&value)) {
    return InspectedFlow::awaitingHello(peek->host, peek->progress);
  }
  if (const auto* peek = std::get_if<PeekInitial>(&value)) {
    return InspectedFlow::awaitingInitial(peek->host);
  }
  if (const auto* enforced = std::get_if<Enforce>(&value)) {
    if (enforced->enforcement == Enforcement::watch) {
      return InspectedFlow::watching(enforced->subject);
    }
  }
  return std::nullopt;
}

// True only for a flow still waiting for its ClientHello while the state is locked; one waiting
// for a QUIC Initial gives false.
bool InspectedFlow::refusedUnfinished(const VantryState& state) const {
  return std::holds_alternative<AwaitingHello>(value) && state.lock().isLocked();
}

FlowStep InspectedFlow::afterHello(const ClientHelloParse& parse,
                                   const ClientHelloProgress& progress,
                                   const std::optional<FlowSubject>& host,
                                   const VantryState& state) {
  const auto step = ServerNamePeek::nextStep(parse, progress);
  if (const auto* more = std::get_if<ServerNamePeek::Step::PeekMore>(&step.value)) {
    // The progress goes along so that the next read starts after the records already read whole,
    // and the host so that it can still be judged.
    return FlowStep::peekHello(more->totalBytes, host, progress);
  }
  if (const auto* found = std::get_if<ServerNamePeek::Step::ServerName>(&step.value)) {
    auto judged = FlowStep::judging(
        FlowSubject::named(found->name, NameSource::serverName, Carrier::tcp), state);
    // Either name being blocked is enough.
    if (!std::holds_alternative<FlowStep::Allow>(judged.value) || !host) {
      return judged;
    }
  }
  // A ClientHello that cannot be read leaves the flow to its host name, if it has one.
  return host ? FlowStep::judging(*host, state) : FlowStep::allow();
}

FlowStep InspectedFlow::afterInitial(const QuicInitialRead& read,
                                     const std::optional<FlowSubject>& host,
                                     const VantryState& state) {
  if (std::holds_alternative<QuicInitialRead::NeedMore>(read.value)) {
    return FlowStep::peekInitial(host);
  }
  if (const auto* found = std::get_if<QuicInitialRead::ServerName>(&read.value)) {
    auto judged = FlowStep::judging(
        FlowSubject::named(found->name, NameSource::serverName, Carrier::quic), state);
    // Either name being blocked is enough.
    if (!std::holds_alternative<FlowStep::Allow>(judged.value) || !host) {
      return judged;
    }
    // Once a server name has been read, the hostless QUIC subject below is not consulted: the
    // host's verdict is final.
    return FlowStep::judging(*host, state);
  }
  // The host goes first, so that a blocked one is enforced under its name; the nameless subject
  // decides when the host is absent or allowed.
  if (host) {
    if (auto judged = FlowStep::judging(*host, state);
        !std::holds_alternative<FlowStep::Allow>(judged.value)) {
      return judged;
    }
  }
  return FlowStep::judging(FlowSubject::hostlessQUIC(), state);
}

}  // namespace vantry
