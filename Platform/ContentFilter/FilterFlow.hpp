#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "VantryCore/Bytes.hpp"

namespace vantry {

// The identifier of one flow: a UUID, stable for every callback of that flow.
struct FlowIdentifier {
  std::array<std::uint8_t, 16> bytes{};

  static FlowIdentifier random();
  // The 36-character upper-case text ("0F8E...-...").
  std::string uuidString() const;

  bool operator==(const FlowIdentifier&) const = default;
};

// A remote endpoint given as host and port.
struct HostPortEndpoint {
  std::string hostname;
  std::uint16_t port = 0;
  bool operator==(const HostPortEndpoint&) const = default;
};

// A remote endpoint given as a URL (the system's other kind of endpoint).
struct UrlEndpoint {
  std::string url;
  bool operator==(const UrlEndpoint&) const = default;
};

using FlowEndpoint = std::variant<HostPortEndpoint, UrlEndpoint>;

// The audit token of a flow's source process. A system that must search for the process (by
// its socket, say) does so only when the token is first read, since most flows never need it.
// Read by the calls of one flow, which come one after another.
class SourceAuditToken {
 public:
  SourceAuditToken() = default;
  SourceAuditToken(std::optional<Bytes> token) : token_(std::move(token)), found_(true) {}
  explicit SourceAuditToken(std::function<std::optional<Bytes>()> find) : find_(std::move(find)) {}

  const std::optional<Bytes>& value() const {
    if (!found_) {
      token_ = find_ ? find_() : std::nullopt;
      found_ = true;
    }
    return token_;
  }
  explicit operator bool() const { return value().has_value(); }
  const Bytes& operator*() const { return *value(); }

 private:
  std::function<std::optional<Bytes>()> find_;
  mutable std::optional<Bytes> token_;
  mutable bool found_ = false;
};

// A flow as the system hands it to the provider.
struct FilterFlow {
  FlowIdentifier identifier;
  // The 32-byte audit token of the source process, when the system knows it.
  SourceAuditToken sourceAppAuditToken;

  virtual ~FilterFlow() = default;
};

// A flow of a socket: what the connecting process asked for.
struct FilterSocketFlow : FilterFlow {
  std::optional<std::string> remoteHostname;  // the host name as asked for, when known
  int socketProtocol = 0;                     // the IP protocol number (6 TCP, 17 UDP)
  std::optional<FlowEndpoint> remoteFlowEndpoint;
};

}  // namespace vantry

template <>
struct std::hash<vantry::FlowIdentifier> {
  std::size_t operator()(const vantry::FlowIdentifier& identifier) const noexcept {
    std::size_t value = 0;
    for (auto byte : identifier.bytes) {
      value = value * 131 + byte;
    }
    return value;
  }
};
