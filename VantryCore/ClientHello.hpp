#pragma once

#include <array>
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

// How far the records at the start of a stream have been read whole, so that a later, larger look
// at the same stream reads on from there: each look then costs only what it adds. A record not
// yet whole is read again with the next look, so a hello in one record leaves this empty.
struct ClientHelloProgress {
  std::size_t nextRecord = 0;  // where the first record not read whole begins
  std::size_t heldBytes = 0;   // the handshake message's bytes in the records before it
  std::array<std::uint8_t, 4> handshakeHeader{};  // as far as heldBytes holds it

  // The fewest bytes, from the start of the stream, that the records still carrying the message
  // can end at: every missing byte of it and a record header for each 16384 of them. 0 while the
  // message's length is not known.
  std::size_t leastStreamBytes() const;

  bool operator==(const ClientHelloProgress&) const = default;
};

// Reads the server name out of the TLS ClientHello at the start of a stream's outbound bytes,
// which may hold only the beginning of the stream. Strict: every length must fit exactly.
[[nodiscard]] ClientHelloParse serverName(std::span<const std::uint8_t> clientHello);

// The same, reading on from `progress`, which a read of the stream's first bytes left (or a
// fresh one), and advancing it: the answer is the one the whole bytes give. The bytes must begin
// with the ones read before; shorter ones are read from their start.
[[nodiscard]] ClientHelloParse serverName(std::span<const std::uint8_t> clientHello,
                                          ClientHelloProgress& progress);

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
[[nodiscard]] ClientHelloParse serverName(const Range& clientHello, ClientHelloProgress& progress) {
  Bytes contiguous;
  if constexpr (std::ranges::sized_range<Range>) {
    contiguous.reserve(std::ranges::size(clientHello));
  }
  for (const auto byte : clientHello) {
    contiguous.push_back(static_cast<std::uint8_t>(byte));
  }
  return serverName(std::span<const std::uint8_t>(contiguous), progress);
}

template <ScatteredBytes Range>
[[nodiscard]] ClientHelloParse serverName(const Range& clientHello) {
  ClientHelloProgress fresh;
  return serverName(clientHello, fresh);
}

// How far the filter may go in asking to see a flow's first bytes for its ClientHello: a look of
// initialBytes, then larger looks for as long as the parse needs more, never beyond maxBytes.
struct ServerNamePeek {
  static constexpr std::size_t initialBytes = 4096;
  // The empty records that TLS servers take before a ClientHello: OpenSSL and BoringSSL 32,
  // GnuTLS 200. A hello behind them must still be read, or it would pass unjudged.
  static constexpr std::size_t emptyRecordsAccepted = 256;
  // The largest ClientHello that TLS servers accept (a 4-byte header and a body of at most
  // 131397 bytes) even with every byte in a record of its own, as servers accept that too, behind
  // the empty records they take.
  static constexpr std::size_t maxBytes = (4 + 131397) * (5 + 1) + emptyRecordsAccepted * 5;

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

  // The step after a parse, and the progress it left: a look asks at once for all that the
  // progress shows the rest of the message must take, so that a hello cut into the smallest
  // records is read in few looks, not one a record.
  [[nodiscard]] static Step nextStep(const ClientHelloParse& after,
                                     const ClientHelloProgress& progress = {});
};

}  // namespace vantry
