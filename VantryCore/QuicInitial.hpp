#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "VantryCore/Bytes.hpp"

namespace vantry {

// What a QUIC client's Initial packets have said so far about the server name of its flow.
struct QuicInitialRead {
  struct ServerName {
    std::string name;
    bool operator==(const ServerName&) const = default;
  };
  // Nothing decided yet: the ClientHello is incomplete, or no Initial has come yet.
  struct NeedMore {
    bool operator==(const NeedMore&) const = default;
  };
  // No name can be read: the datagrams are not QUIC Initials of a version read here, the
  // ClientHello holds no name or is malformed, or it grows beyond what is kept.
  struct Unreadable {
    bool operator==(const Unreadable&) const = default;
  };

  std::variant<ServerName, NeedMore, Unreadable> value;

  static QuicInitialRead serverName(std::string name) { return {ServerName{std::move(name)}}; }
  static QuicInitialRead needMore() { return {NeedMore{}}; }
  static QuicInitialRead unreadable() { return {Unreadable{}}; }

  bool operator==(const QuicInitialRead&) const = default;

  // "serverName(example.com)", "needMore", "unreadable"
  std::string description() const;
};

// The keys that protect a client's Initial packets, derived from the Destination Connection ID
// of its first Initial (RFC 9001, section 5.2; RFC 9369, section 3.3).
struct QuicInitialKeys {
  std::array<std::uint8_t, 16> key{};
  std::array<std::uint8_t, 12> iv{};
  std::array<std::uint8_t, 16> headerProtection{};
  bool operator==(const QuicInitialKeys&) const = default;

  // For QUIC version 1 or 2; nothing for any other version.
  static std::optional<QuicInitialKeys> derive(std::uint32_t version,
                                               std::span<const std::uint8_t> connectionID);
};

// Reads the server name out of the ClientHello that a QUIC client sends in its Initial packets
// (QUIC versions 1 and 2), given the flow's client datagrams one at a time, as they come. Packets
// may be coalesced in a datagram and the ClientHello cut into CRYPTO frames in any order over
// several Initials, among PADDING, PING and ACK frames. As a server does, it ignores Initials in
// datagrams under 1200 bytes and packets that fail authentication.
class QuicInitialReader {
 public:
  // The most of the CRYPTO stream kept: more than any ClientHello that common servers take in.
  static constexpr std::size_t maxCryptoBytes = 16384;
  // Separate pieces of the CRYPTO stream kept at once: clients leave few gaps, and each piece
  // costs a search and a move.
  static constexpr std::size_t maxCryptoPieces = 64;
  // Datagrams looked at before giving up on a ClientHello that does not complete.
  static constexpr std::size_t maxDatagrams = 32;
  static constexpr std::size_t minInitialDatagramBytes = 1200;

  // Takes the next datagram that the client sent. Once the answer is a name or unreadable it
  // stays so. An empty datagram changes nothing.
  [[nodiscard]] QuicInitialRead add(std::span<const std::uint8_t> datagram);

  // The keys of the connection whose Initials it reads: those of the first Initial that
  // authenticated, if one did.
  const QuicInitialKeys* keys() const { return protection_ ? &protection_->keys : nullptr; }

  bool operator==(const QuicInitialReader&) const = default;

 private:
  struct Protection {
    std::uint32_t version = 0;
    QuicInitialKeys keys;
    bool operator==(const Protection&) const = default;
  };
  // Byte ranges of the CRYPTO stream that have arrived, [start, end), sorted and apart.
  struct Range {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool operator==(const Range&) const = default;
  };

  // The CRYPTO stream's bytes from offset 0, counted against one budget for all readers, so
  // that many flows with unfinished ClientHellos cannot take more than it.
  class StreamBytes {
   public:
    StreamBytes() = default;
    StreamBytes(const StreamBytes& other);
    StreamBytes(StreamBytes&& other) noexcept;
    StreamBytes& operator=(StreamBytes other) noexcept;
    ~StreamBytes();

    // False, and no change, when the budget has no room for the growth.
    [[nodiscard]] bool growTo(std::size_t size);
    std::span<std::uint8_t> bytes() { return bytes_; }
    std::span<const std::uint8_t> bytes() const { return bytes_; }

    bool operator==(const StreamBytes& other) const { return bytes_ == other.bytes_; }

   private:
    Bytes bytes_;
  };

 public:
  // The most that all readers together keep of their CRYPTO streams.
  static constexpr std::size_t maxTotalCryptoBytes = std::size_t{64} << 20;

 private:
  void readPacket(std::span<std::uint8_t> packet, std::size_t packetNumberOffset,
                  std::uint32_t version, std::span<const std::uint8_t> connectionID);
  // Takes the CRYPTO frames of a decrypted payload; none when a frame does not fit or has no
  // place in an Initial packet (the server would close the connection).
  void readFrames(std::span<const std::uint8_t> payload);
  void addCrypto(std::uint64_t offset, std::span<const std::uint8_t> data);
  QuicInitialRead answer();

  std::optional<Protection> protection_;  // once an Initial authenticated
  std::optional<std::uint64_t> largestPacketNumber_;
  StreamBytes crypto_;  // as far as any range reaches
  std::vector<Range> ranges_;
  std::size_t datagrams_ = 0;
  bool overLimit_ = false;
  std::optional<QuicInitialRead> final_;
};

}  // namespace vantry
