#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <ranges>
#include <span>
#include <string>
#include <variant>

#include "VantryCore/Bytes.hpp"

namespace vantry {

// What the first outbound bytes of a TLS stream say about its server name.
struct ClientHelloParse {
  // The host name of the ClientHello's server_name extension, unchanged.
  struct ServerName {
    std::string name;
    bool operator==(const ServerName&) const = default;
  };
  // The data ends too early: this many bytes, counted from the start of the stream, are needed
  // for the next step of the parse. Always more than the bytes given.
  struct NeedMoreBytes {
    std::size_t totalBytes;
    bool operator==(const NeedMoreBytes&) const = default;
  };
  // A complete ClientHello without a host name.
  struct NoServerName {
    bool operator==(const NoServerName&) const = default;
  };
  // The stream does not begin with a TLS handshake carrying a ClientHello.
  struct NotTLS {
    bool operator==(const NotTLS&) const = default;
  };
  // The data begins as TLS but a length or field does not fit.
  struct Malformed {
    bool operator==(const Malformed&) const = default;
  };

  std::variant<ServerName, NeedMoreBytes, NoServerName, NotTLS, Malformed> value;

  static ClientHelloParse serverName(std::string name) { return {ServerName{std::move(name)}}; }
  static ClientHelloParse needMoreBytes(std::size_t totalBytes) {
    return {NeedMoreBytes{totalBytes}};
  }
  static ClientHelloParse noServerName() { return {NoServerName{}}; }
  static ClientHelloParse notTLS() { return {NotTLS{}}; }
  static ClientHelloParse malformed() { return {Malformed{}}; }

  bool operator==(const ClientHelloParse&) const = default;

  // "serverName(example.com)", "needMoreBytes(521)", "noServerName", "notTLS", "malformed"
  std::string description() const;
};

// Reads the server name out of the TLS ClientHello at the start of a stream's outbound bytes,
// which may hold only the beginning of the stream. Strict: every length must fit exactly.
[[nodiscard]] ClientHelloParse serverName(std::span<const std::uint8_t> clientHello);

// The same for a ClientHello handshake message without records around it, as QUIC carries it in
// its CRYPTO frames: the 4-byte handshake header, then the body. A count asked for is one of the
// message's bytes.
[[nodiscard]] ClientHelloParse serverNameOfHandshake(std::span<const std::uint8_t> handshake);

// A sequence of bytes that does not already lie in one piece of memory.
template <class Range>
concept ScatteredBytes = std::ranges::input_range<Range> &&
                         !std::convertible_to<const Range&, std::span<const std::uint8_t>> &&
                         std::convertible_to<std::ranges::range_value_t<Range>, std::uint8_t>;

// The same for bytes that do not lie in one piece of memory: they are copied together first.
template <ScatteredBytes Range>
[[nodiscard]] ClientHelloParse serverName(const Range& clientHello) {
  Bytes contiguous;
  if constexpr (std::ranges::sized_range<Range>) {
    contiguous.reserve(std::ranges::size(clientHello));
  }
  for (const auto byte : clientHello) {
    contiguous.push_back(static_cast<std::uint8_t>(byte));
  }
  return serverName(std::span<const std::uint8_t>(contiguous));
}

// How far the filter may go in asking to see a flow's first bytes for its ClientHello: a look of
// initialBytes, then larger looks for as long as the parse needs more, never beyond maxBytes.
struct ServerNamePeek {
  static constexpr std::size_t initialBytes = 4096;
  // The largest ClientHello that TLS servers accept (a 4-byte header and a body of at most
  // 131397 bytes) even with every byte in a record of its own, as servers accept that too.
  static constexpr std::size_t maxBytes = (4 + 131397) * (5 + 1);

  struct Step {
    // Ask to see this many bytes from the start of the stream.
    struct PeekMore {
      std::size_t totalBytes;
      bool operator==(const PeekMore&) const = default;
    };
    struct ServerName {
      std::string name;
      bool operator==(const ServerName&) const = default;
    };
    // Nothing more can be learnt: let the flow pass unjudged by name.
    struct Unreadable {
      bool operator==(const Unreadable&) const = default;
    };

    std::variant<PeekMore, ServerName, Unreadable> value;

    static Step peekMore(std::size_t totalBytes) { return {PeekMore{totalBytes}}; }
    static Step serverName(std::string name) { return {ServerName{std::move(name)}}; }
    static Step unreadable() { return {Unreadable{}}; }

    bool operator==(const Step&) const = default;
  };

  [[nodiscard]] static Step nextStep(const ClientHelloParse& after);
};

}  // namespace vantry
