#include "VantryCore/QuicInitial.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string_view>

#include "VantryCore/ByteCursor.hpp"
#include "VantryCore/ClientHello.hpp"

namespace vantry {
namespace {

using ByteSpan = std::span<const std::uint8_t>;

// What tells the QUIC versions read here apart in their Initial packets.
struct Version {
  std::uint32_t number;
  std::array<std::uint8_t, 20> salt;
  std::string_view keyLabel;
  std::string_view ivLabel;
  std::string_view headerProtectionLabel;
  std::uint8_t initialType;  // the long header's packet type bits
  std::uint8_t retryType;
};

constexpr std::array<Version, 2> versions{{
    {0x00000001,
     {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
      0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a},
     "quic key",
     "quic iv",
     "quic hp",
     0,
     3},
    {0x6b3343cf,
     {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
      0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9},
     "quicv2 key",
     "quicv2 iv",
     "quicv2 hp",
     1,
     0},
}};

const Version* versionOf(std::uint32_t number) {
  const auto found = std::ranges::find(versions, number, &Version::number);
  return found == versions.end() ? nullptr : &*found;
}

constexpr std::size_t maxConnectionIDBytes = 20;
constexpr std::size_t sampleOffset = 4;  // from the packet number's start
constexpr std::size_t sampleBytes = 16;
constexpr std::size_t tagBytes = 16;
// Frames counted per packet beyond which it is ignored: clients cut a ClientHello into a few.
constexpr std::size_t maxCryptoFramesPerPacket = 64;

std::atomic<std::size_t> cryptoBytesHeld{0};

// The OpenSSL objects of one thread, fetched once: a packet's keys are set on them each time.
class Crypto {
 public:
  Crypto()
      : mac_(EVP_MAC_fetch(nullptr, "HMAC", nullptr)),
        gcm_(EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr)),
        ecb_(EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr)),
        hmac_(mac_ ? EVP_MAC_CTX_new(mac_.get()) : nullptr),
        gcmContext_(EVP_CIPHER_CTX_new()),
        ecbContext_(EVP_CIPHER_CTX_new()) {
    char digest[] = "SHA256";
    const OSSL_PARAM parameters[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    usable_ = gcm_ && ecb_ && hmac_ && gcmContext_ && ecbContext_ &&
              EVP_MAC_CTX_set_params(hmac_.get(), parameters) == 1;
  }

  bool usable() const { return usable_; }

  bool hmac(ByteSpan key, std::initializer_list<ByteSpan> message,
            std::array<std::uint8_t, 32>& out) {
    if (EVP_MAC_init(hmac_.get(), key.data(), key.size(), nullptr) != 1) {
      return false;
    }
    for (const auto part : message) {
      if (EVP_MAC_update(hmac_.get(), part.data(), part.size()) != 1) {
        return false;
      }
    }
    std::size_t written = 0;
    return EVP_MAC_final(hmac_.get(), out.data(), &written, out.size()) == 1 &&
           written == out.size();
  }

  // HKDF-Expand-Label of TLS 1.3 with an empty context, for outputs of one hash or less.
  bool expandLabel(ByteSpan secret, std::string_view label, std::span<std::uint8_t> out) {
    std::array<std::uint8_t, 64> info{};
    constexpr std::string_view prefix = "tls13 ";
    const std::size_t labelBytes = prefix.size() + label.size();
    info[0] = 0;
    info[1] = static_cast<std::uint8_t>(out.size());
    info[2] = static_cast<std::uint8_t>(labelBytes);
    std::memcpy(info.data() + 3, prefix.data(), prefix.size());
    std::memcpy(info.data() + 3 + prefix.size(), label.data(), label.size());
    info[3 + labelBytes] = 0;     // the context's length
    info[4 + labelBytes] = 0x01;  // the first and only block's counter
    std::array<std::uint8_t, 32> block{};
    if (!hmac(secret, {ByteSpan(info.data(), 5 + labelBytes)}, block)) {
      return false;
    }
    std::memcpy(out.data(), block.data(), out.size());
    return true;
  }

  bool headerMask(ByteSpan key, ByteSpan sample, std::array<std::uint8_t, 16>& mask) {
    int written = 0;
    return EVP_EncryptInit_ex2(ecbContext_.get(), ecb_.get(), key.data(), nullptr, nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(ecbContext_.get(), 0) == 1 &&
           EVP_EncryptUpdate(ecbContext_.get(), mask.data(), &written, sample.data(),
                             static_cast<int>(sample.size())) == 1 &&
           written == static_cast<int>(mask.size());
  }

  // Decrypts the payload in place; false when it does not authenticate.
  bool open(ByteSpan key, ByteSpan nonce, ByteSpan header, std::span<std::uint8_t> payload,
            ByteSpan tag) {
    EVP_CIPHER_CTX* context = gcmContext_.get();
    int written = 0;
    return EVP_DecryptInit_ex2(context, gcm_.get(), key.data(), nonce.data(), nullptr) == 1 &&
           EVP_DecryptUpdate(context, nullptr, &written, header.data(),
                             static_cast<int>(header.size())) == 1 &&
           EVP_DecryptUpdate(context, payload.data(), &written, payload.data(),
                             static_cast<int>(payload.size())) == 1 &&
           EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                               const_cast<std::uint8_t*>(tag.data())) == 1 &&
           EVP_DecryptFinal_ex(context, payload.data() + written, &written) == 1;
  }

  static Crypto& ofThisThread() {
    thread_local Crypto crypto;
    return crypto;
  }

 private:
  struct FreeMac {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
    void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
    void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
  };

  std::unique_ptr<EVP_MAC, FreeMac> mac_;
  std::unique_ptr<EVP_CIPHER, FreeMac> gcm_;
  std::unique_ptr<EVP_CIPHER, FreeMac> ecb_;
  std::unique_ptr<EVP_MAC_CTX, FreeMac> hmac_;
  std::unique_ptr<EVP_CIPHER_CTX, FreeMac> gcmContext_;
  std::unique_ptr<EVP_CIPHER_CTX, FreeMac> ecbContext_;
  bool usable_ = false;
};

// The full packet number nearest to the one after the largest yet (RFC 9000, appendix A.3).
std::uint64_t fullPacketNumber(std::optional<std::uint64_t> largest, std::uint64_t truncated,
                               std::size_t bytes) {
  const std::uint64_t expected = largest ? *largest + 1 : 0;
  const std::uint64_t window = std::uint64_t{1} << (8 * bytes);
  const std::uint64_t halfWindow = window / 2;
  const std::uint64_t candidate = (expected & ~(window - 1)) | truncated;
  constexpr std::uint64_t limit = std::uint64_t{1} << 62;
  if (candidate + halfWindow <= expected && candidate < limit - window) {
    return candidate + window;
  }
  if (candidate > expected + halfWindow && candidate >= window) {
    return candidate - window;
  }
  return candidate;
}

}  // namespace

std::string QuicInitialRead::description() const {
  if (const auto* found = std::get_if<ServerName>(&value)) {
    return fmt::format("serverName({})", found->name);
  }
  return std::holds_alternative<NeedMore>(value) ? "needMore" : "unreadable";
}

std::optional<QuicInitialKeys> QuicInitialKeys::derive(std::uint32_t version,
                                                       std::span<const std::uint8_t> connectionID) {
  const Version* known = versionOf(version);
  Crypto& crypto = Crypto::ofThisThread();
  if (known == nullptr || !crypto.usable()) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 32> initialSecret{};
  std::array<std::uint8_t, 32> clientSecret{};
  QuicInitialKeys keys;
  if (!crypto.hmac(known->salt, {connectionID}, initialSecret) ||
      !crypto.expandLabel(initialSecret, "client in", clientSecret) ||
      !crypto.expandLabel(clientSecret, known->keyLabel, keys.key) ||
      !crypto.expandLabel(clientSecret, known->ivLabel, keys.iv) ||
      !crypto.expandLabel(clientSecret, known->headerProtectionLabel, keys.headerProtection)) {
    return std::nullopt;
  }
  return keys;
}

QuicInitialReader::StreamBytes::StreamBytes(const StreamBytes& other) : bytes_(other.bytes_) {
  // A copy is never refused: it lives only as long as a step of its flow.
  cryptoBytesHeld.fetch_add(bytes_.size(), std::memory_order_relaxed);
}

QuicInitialReader::StreamBytes::StreamBytes(StreamBytes&& other) noexcept
    : bytes_(std::move(other.bytes_)) {
  other.bytes_.clear();
}

QuicInitialReader::StreamBytes& QuicInitialReader::StreamBytes::operator=(
    StreamBytes other) noexcept {
  std::swap(bytes_, other.bytes_);
  return *this;
}

QuicInitialReader::StreamBytes::~StreamBytes() {
  cryptoBytesHeld.fetch_sub(bytes_.size(), std::memory_order_relaxed);
}

bool QuicInitialReader::StreamBytes::growTo(std::size_t size) {
  const std::size_t growth = size - bytes_.size();
  if (cryptoBytesHeld.fetch_add(growth, std::memory_order_relaxed) + growth > maxTotalCryptoBytes) {
    cryptoBytesHeld.fetch_sub(growth, std::memory_order_relaxed);
    return false;
  }
  bytes_.resize(size);
  return true;
}

QuicInitialRead QuicInitialReader::add(std::span<const std::uint8_t> datagram) {
  if (final_) {
    return *final_;
  }
  if (datagram.empty()) {
    return QuicInitialRead::needMore();
  }
  ++datagrams_;
  // Header protection and decryption work in place, on a copy.
  thread_local Bytes scratch;
  scratch.assign(datagram.begin(), datagram.end());
  const bool carriesInitials = datagram.size() >= minInitialDatagramBytes;
  for (std::size_t at = 0; at < scratch.size();) {
    const std::uint8_t first = scratch[at];
    // A short header runs to the datagram's end; its packet is not an Initial.
    if ((first & 0x80) == 0 || (first & 0x40) == 0) {
      break;
    }
    ByteCursor header(ByteSpan(scratch).subspan(at + 1));
    const auto version = static_cast<std::uint32_t>(header.readNumber<4>());
    const auto destination = header.takeField<1>();
    const auto source = header.takeField<1>();
    const Version* known = versionOf(version);
    if (header.failed() || known == nullptr || destination.size() > maxConnectionIDBytes ||
        source.size() > maxConnectionIDBytes) {
      break;  // a version not read here cannot be followed to its next packet
    }
    const std::uint8_t type = (first >> 4) & 0x03;
    if (type == known->retryType) {
      break;
    }
    if (type == known->initialType) {
      header.take(header.readVarint());  // the token
    }
    const std::uint64_t length = header.readVarint();
    if (header.failed() || length > header.rest().size()) {
      break;
    }
    const std::size_t packetNumberOffset = scratch.size() - header.rest().size();
    const std::size_t end = packetNumberOffset + static_cast<std::size_t>(length);
    if (type == known->initialType && carriesInitials) {
      readPacket(std::span(scratch).subspan(at, end - at), packetNumberOffset - at, version,
                 destination);
    }
    at = end;
  }
  // A flow whose first datagram holds no Initial that authenticates is no QUIC connection
  // beginning, or one begun before it was looked at.
  if (!protection_) {
    final_ = QuicInitialRead::unreadable();
  }
  return answer();
}

void QuicInitialReader::readPacket(std::span<std::uint8_t> packet, std::size_t packetNumberOffset,
                                   std::uint32_t version,
                                   std::span<const std::uint8_t> connectionID) {
  if (packetNumberOffset + sampleOffset + sampleBytes > packet.size()) {
    return;
  }
  if (protection_ && protection_->version != version) {
    return;  // another connection's, or one that no server would take on
  }
  // Until one authenticates, each Initial is tried with the keys of its own connection ID; then
  // with that one's, which the client keeps using when it changes its connection ID.
  std::optional<QuicInitialKeys> tried;
  if (!protection_) {
    tried = QuicInitialKeys::derive(version, connectionID);
    if (!tried) {
      return;
    }
  }
  const QuicInitialKeys& keys = protection_ ? protection_->keys : *tried;
  Crypto& crypto = Crypto::ofThisThread();
  std::array<std::uint8_t, 16> mask{};
  if (!crypto.headerMask(keys.headerProtection,
                         packet.subspan(packetNumberOffset + sampleOffset, sampleBytes), mask)) {
    return;
  }
  packet[0] ^= mask[0] & 0x0F;
  const std::size_t numberBytes = (packet[0] & 0x03) + 1;
  std::uint64_t truncated = 0;
  for (std::size_t i = 0; i < numberBytes; ++i) {
    packet[packetNumberOffset + i] ^= mask[1 + i];
    truncated = truncated << 8 | packet[packetNumberOffset + i];
  }
  const std::size_t payloadOffset = packetNumberOffset + numberBytes;
  if (payloadOffset + tagBytes > packet.size()) {
    return;
  }
  const std::uint64_t number = fullPacketNumber(largestPacketNumber_, truncated, numberBytes);
  std::array<std::uint8_t, 12> nonce = keys.iv;
  for (std::size_t i = 0; i < 8; ++i) {
    nonce[nonce.size() - 1 - i] ^= static_cast<std::uint8_t>(number >> (8 * i));
  }
  const auto payload = packet.subspan(payloadOffset, packet.size() - payloadOffset - tagBytes);
  if (!crypto.open(keys.key, nonce, packet.first(payloadOffset), payload, packet.last(tagBytes))) {
    return;
  }
  if (!protection_) {
    protection_ = Protection{version, keys};
  }
  // Reserved bits that are set make the server close the connection.
  if ((packet[0] & 0x0C) != 0) {
    return;
  }
  largestPacketNumber_ = std::max(largestPacketNumber_.value_or(0), number);
  readFrames(payload);
}

void QuicInitialReader::readFrames(std::span<const std::uint8_t> payload) {
  struct CryptoFrame {
    std::uint64_t offset;
    ByteSpan data;
  };
  std::array<CryptoFrame, maxCryptoFramesPerPacket> frames;
  std::size_t frameCount = 0;
  ByteCursor cursor(payload);
  while (!cursor.atEnd()) {
    const std::uint64_t type = cursor.readVarint();
    switch (type) {
      case 0x00: {  // PADDING, in runs
        const auto rest = cursor.rest();
        const auto run = std::find_if(rest.begin(), rest.end(), [](auto byte) { return byte; });
        cursor.take(static_cast<std::size_t>(run - rest.begin()));
        break;
      }
      case 0x01:  // PING
        break;
      case 0x02:              // ACK
      case 0x03: {            // ACK with ECN counts
        cursor.readVarint();  // largest acknowledged
        cursor.readVarint();  // delay
        const std::uint64_t ranges = cursor.readVarint();
        cursor.readVarint();  // the first range
        for (std::uint64_t range = 0; range < ranges && !cursor.failed(); ++range) {
          cursor.readVarint();  // gap
          cursor.readVarint();  // length
        }
        if (type == 0x03) {
          cursor.readVarint();
          cursor.readVarint();
          cursor.readVarint();
        }
        break;
      }
      case 0x06: {  // CRYPTO
        const std::uint64_t offset = cursor.readVarint();
        const auto data = cursor.take(cursor.readVarint());
        if (cursor.failed() || frameCount == frames.size()) {
          return;
        }
        frames[frameCount++] = {offset, data};
        break;
      }
      case 0x1C: {            // CONNECTION_CLOSE
        cursor.readVarint();  // error code
        cursor.readVarint();  // frame type
        cursor.take(cursor.readVarint());
        break;
      }
      default:
        return;
    }
    if (cursor.failed()) {
      return;
    }
  }
  for (std::size_t i = 0; i < frameCount; ++i) {
    addCrypto(frames[i].offset, frames[i].data);
  }
}

void QuicInitialReader::addCrypto(std::uint64_t offset, std::span<const std::uint8_t> data) {
  if (data.empty()) {
    return;
  }
  if (offset > maxCryptoBytes || data.size() > maxCryptoBytes - offset) {
    overLimit_ = true;
    return;
  }
  const std::uint64_t end = offset + data.size();
  if (crypto_.bytes().size() < end && !crypto_.growTo(static_cast<std::size_t>(end))) {
    overLimit_ = true;
    return;
  }
  // Bytes that came before stay: the first copy of each is the one a server keeps.
  const auto stream = crypto_.bytes();
  std::uint64_t at = offset;
  for (auto range = std::ranges::lower_bound(ranges_, offset, {}, &Range::end); at < end; ++range) {
    const std::uint64_t gapEnd = range == ranges_.end() ? end : std::min(end, range->start);
    if (gapEnd > at) {
      std::memcpy(stream.data() + at, data.data() + (at - offset), gapEnd - at);
    }
    if (range == ranges_.end()) {
      break;
    }
    at = std::max(at, range->end);
  }
  // The ranges that the new one touches or overlaps become one.
  auto first = std::ranges::lower_bound(ranges_, offset, {}, &Range::end);
  auto last = first;
  Range merged{offset, end};
  while (last != ranges_.end() && last->start <= end) {
    merged.start = std::min(merged.start, last->start);
    merged.end = std::max(merged.end, last->end);
    ++last;
  }
  first = ranges_.erase(first, last);
  ranges_.insert(first, merged);
}

QuicInitialRead QuicInitialReader::answer() {
  if (overLimit_) {
    final_ = QuicInitialRead::unreadable();
    return *final_;
  }
  if (!ranges_.empty() && ranges_.front().start == 0) {
    const auto parse =
        serverNameOfHandshake(crypto_.bytes().first(static_cast<std::size_t>(ranges_.front().end)));
    if (const auto* found = std::get_if<ClientHelloParse::ServerName>(&parse.value)) {
      final_ = QuicInitialRead::serverName(found->name);
    } else if (const auto* need = std::get_if<ClientHelloParse::NeedMoreBytes>(&parse.value);
               !need || need->totalBytes > maxCryptoBytes) {
      final_ = QuicInitialRead::unreadable();
    }
  }
  if (!final_ && datagrams_ >= maxDatagrams) {
    final_ = QuicInitialRead::unreadable();
  }
  if (final_) {
    crypto_ = {};  // decided: nothing more is read
    ranges_.clear();
    return *final_;
  }
  return QuicInitialRead::needMore();
}

}  // namespace vantry
