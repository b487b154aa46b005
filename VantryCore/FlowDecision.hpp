#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "VantryCore/ClientHello.hpp"
#include "VantryCore/Origin.hpp"
#include "VantryCore/QuicInitial.hpp"
#include "VantryCore/VantryState.hpp"

namespace vantry {

// The socket protocol of a flow.
enum class Transport { tcp, udp, other };

// How a flow carries its data, as the decisions tell them apart.
enum class Carrier { tcp, quic, other };

std::string_view rawValue(Carrier carrier);
std::optional<Carrier> carrierFromRawValue(std::string_view rawValue);

// Where a flow's name came from.
enum class NameSource { host, serverName };

std::string_view rawValue(NameSource source);

// A flow's name, as the system or the ClientHello gave it. Names as long as any DNS name stay
// inline, so that deciding a flow never touches the heap; longer texts, which may still match
// once white space is trimmed and Unicode is lower-cased, are kept on the heap.
class FlowName {
 public:
  explicit FlowName(std::string_view text);

  std::string_view text() const {
    return spilled_.empty() ? std::string_view(inline_.data(), size_) : spilled_;
  }

  bool operator==(const FlowName& other) const { return text() == other.text(); }

 private:
  static constexpr std::size_t inlineCapacity = 255;  // the longest server name a ClientHello holds

  std::array<char, inlineCapacity> inline_{};
  std::uint8_t size_ = 0;
  std::string spilled_;  // empty unless the text is longer than inlineCapacity
};

// What a decision is about.
struct FlowSubject {
  struct Named {
    FlowName name;
    NameSource source;
    Carrier carrier;
    bool operator==(const Named&) const = default;
  };
  struct HostlessQUIC {
    bool operator==(const HostlessQUIC&) const = default;
  };

  std::variant<Named, HostlessQUIC> value;

  static FlowSubject named(std::string_view name, NameSource source, Carrier carrier) {
    return {Named{FlowName(name), source, carrier}};
  }
  static FlowSubject hostlessQUIC() { return {HostlessQUIC{}}; }

  // "name=example.org from=sni carrier=tcp", or "name=- from=quic".
  std::string description() const;

  bool operator==(const FlowSubject&) const = default;
};

// What the state requires for a subject.
enum class Enforcement { watch, dropIfGUI, drop };

// The final answer for a flow.
enum class FlowOutcome { allow, watch, drop };

// The outcome of an enforcement. The origin is costly to learn, so originOf is called only for
// dropIfGUI, and then once.
template <typename OriginOf>
requires std::invocable<OriginOf&> && std::convertible_to < std::invoke_result_t<OriginOf&>,
const Origin& > FlowOutcome outcome(Enforcement enforcement, OriginOf&& originOf) {
  switch (enforcement) {
    case Enforcement::watch:
      return FlowOutcome::watch;
    case Enforcement::drop:
      return FlowOutcome::drop;
    case Enforcement::dropIfGUI:
      break;
  }
  const Origin& origin = std::invoke(originOf);
  return origin.verdict() == Verdict::drop ? FlowOutcome::drop : FlowOutcome::allow;
}

struct FlowStep;

// What the filter remembers about a flow that it inspects.
struct InspectedFlow {
  struct AwaitingHello {
    // The host name the system gave the flow, if any: judged again beside the server name, as a
    // client may name one site to the system and another to the server.
    std::optional<FlowSubject> host;
    // How far the looks so far read its records, so that the next look reads only what it adds.
    ClientHelloProgress progress;
    bool operator==(const AwaitingHello&) const = default;
  };
  struct Watching {
    FlowSubject subject;
    bool operator==(const Watching&) const = default;
  };
  // A QUIC flow whose client Initials are read, datagram by datagram, for the server name.
  struct AwaitingInitial {
    std::optional<FlowSubject> host;  // as for AwaitingHello
    QuicInitialReader reader;
    bool operator==(const AwaitingInitial&) const = default;
  };

  std::variant<AwaitingHello, Watching, AwaitingInitial> value;

  static InspectedFlow awaitingHello(std::optional<FlowSubject> host = std::nullopt,
                                     ClientHelloProgress progress = {}) {
    return {AwaitingHello{std::move(host), progress}};
  }
  static InspectedFlow watching(FlowSubject subject) { return {Watching{std::move(subject)}}; }
  static InspectedFlow awaitingInitial(std::optional<FlowSubject> host = std::nullopt) {
    return {AwaitingInitial{std::move(host), {}}};
  }

  // Outbound bytes the filter asks to see of a new flow that is watched.
  static constexpr std::int64_t newFlowPeekBytes = 4096;
  // Outbound bytes it asks to see after each chunk of a watched flow: all that follows.
  static constexpr std::int64_t watchPeekBytes = std::numeric_limits<std::int64_t>::max();
  // Bytes it asks to see of each datagram of a flow that awaits its Initials: the whole datagram.
  static constexpr std::int64_t datagramPeekBytes = 65535;

  // The step for an outbound chunk: the bytes seen so far, at their offset in the stream, judged
  // against the state of this moment.
  template <typename OutboundBytes>
  requires requires(const OutboundBytes& bytes, ClientHelloProgress& progress) {
    serverName(bytes, progress);
  }
  FlowStep outbound(const OutboundBytes& bytes, std::uint64_t offset,
                    const VantryState& state) const;

  // The step for a QUIC flow after its reader took the next datagram: judged by the server name
  // read, beside the host name; a flow whose name cannot be read is host-less QUIC, as the
  // client could otherwise hide the Initials that name the site behind a first one that cannot
  // be read.
  static FlowStep afterInitial(const QuicInitialRead& read, const std::optional<FlowSubject>& host,
                               const VantryState& state);

  // Whether the flow is refused when its outbound data ends, or its flow source stops looking at
  // it, before a verdict ended its inspection: while locked, a flow whose ClientHello is still
  // awaited, as the name it carries cannot be judged and no server answers a hello never
  // finished. The one rule for every flow source, whatever ended the look (the client's end, a
  // time or memory bound).
  bool refusedUnfinished(const VantryState& state) const;

  bool operator==(const InspectedFlow&) const = default;

 private:
  static FlowStep afterHello(const ClientHelloParse& parse, const ClientHelloProgress& progress,
                             const std::optional<FlowSubject>& host, const VantryState& state);
};

// The next step for a flow.
struct FlowStep {
  struct PeekHello {
    std::size_t totalBytes;
    std::optional<FlowSubject> host;  // the flow's host name, judged with the server name
    ClientHelloProgress progress;     // how far the looks so far read the hello
    bool operator==(const PeekHello&) const = default;
  };
  struct Enforce {
    Enforcement enforcement;
    FlowSubject subject;
    bool operator==(const Enforce&) const = default;
  };
  struct Allow {
    bool operator==(const Allow&) const = default;
  };
  // Show the flow's next datagram, for its QUIC Initials. While a flow takes this step, the filter
  // keeps the InspectedFlow whose reader took the datagram.
  struct PeekInitial {
    std::optional<FlowSubject> host;
    bool operator==(const PeekInitial&) const = default;
  };

  std::variant<PeekHello, Enforce, Allow, PeekInitial> value;

  static FlowStep peekHello(std::size_t totalBytes, std::optional<FlowSubject> host = std::nullopt,
                            ClientHelloProgress progress = {}) {
    return {PeekHello{totalBytes, std::move(host), progress}};
  }
  static FlowStep enforce(Enforcement enforcement, FlowSubject subject) {
    return {Enforce{enforcement, std::move(subject)}};
  }
  static FlowStep allow() { return {Allow{}}; }
  static FlowStep peekInitial(std::optional<FlowSubject> host = std::nullopt) {
    return {PeekInitial{std::move(host)}};
  }

  // The step for a new flow, from what the system reports about it.
  static FlowStep newFlow(std::optional<std::string_view> host, Transport transport,
                          std::optional<std::uint16_t> remotePort, const VantryState& state);

  // What the filter must remember after this step, whatever the outcome.
  std::optional<InspectedFlow> continuation() const;

  bool operator==(const FlowStep&) const = default;

 private:
  friend struct InspectedFlow;

  // enforce with the state's enforcement for the subject, or allow when the state does not
  // concern it.
  static FlowStep judging(FlowSubject subject, const VantryState& state);
};

template <typename OutboundBytes>
requires requires(const OutboundBytes& bytes, ClientHelloProgress& progress) {
  serverName(bytes, progress);
}
FlowStep InspectedFlow::outbound(const OutboundBytes& bytes, std::uint64_t offset,
                                 const VantryState& state) const {
  if (const auto* watching = std::get_if<Watching>(&value)) {
    return FlowStep::judging(watching->subject, state);
  }
  // A datagram flow's bytes never come as a stream: nothing can be read of them here.
  if (const auto* awaiting = std::get_if<AwaitingInitial>(&value)) {
    return afterInitial(QuicInitialRead::unreadable(), awaiting->host, state);
  }
  // The ClientHello is read only from the start of the stream.
  if (offset != 0) {
    return FlowStep::allow();
  }
  const auto& awaiting = std::get<AwaitingHello>(value);
  ClientHelloProgress progress = awaiting.progress;
  const auto parse = serverName(bytes, progress);
  return afterHello(parse, progress, awaiting.host, state);
}

}  // namespace vantry
