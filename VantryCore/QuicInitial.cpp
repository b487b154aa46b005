#include "VantryCore/QuicInitial.hpp"

#include <fmt/format.h>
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

std::atomic<std::size_t> cryptoBytesHeld{0};

struct FreeOpenSSL {
  void operator()(EVP_MD* digest) const { EVP_MD_free(digest); }
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, FreeOpenSSL>;

constexpr std::size_t hashBytes = 32;
constexpr std::size_t hashBlockBytes = 64;
using Hash = std::array<std::uint8_t, hashBytes>;

// HMAC-SHA256 with a key of at most one hash, for the several messages that the key derivation
// authenticates with one key. Its padded blocks are hashed again for each message: in OpenSSL 3,
// that costs less than copying a digest's state, which allocates.
class HmacKey {
 public:
  void set(ByteSpan key) {
    innerPad_.fill(0x36);
    outerPad_.fill(0x5C);
    for (std::size_t i = 0; i < key.size(); ++i) {
      innerPad_[i] ^= key[i];
      outerPad_[i] ^= key[i];
    }
  }

  bool mac(EVP_MD_CTX* work, const EVP_MD* sha256, ByteSpan message, Hash& out) const {
    Hash inner{};
    return EVP_DigestInit_ex2(work, sha256, nullptr) == 1 &&
           EVP_DigestUpdate(work, innerPad_.data(), innerPad_.size()) == 1 &&
           EVP_DigestUpdate(work, message.data(), message.size()) == 1 &&
           EVP_DigestFinal_ex(work, inner.data(), nullptr) == 1 &&
           EVP_DigestInit_ex2(work, sha256, nullptr) == 1 &&
           EVP_DigestUpdate(work, outerPad_.data(), outerPad_.size()) == 1 &&
           EVP_DigestUpdate(work, inner.data(), inner.size()) == 1 &&
           EVP_DigestFinal_ex(work, out.data(), nullptr) == 1;
  }

 private:
  std::array<std::uint8_t, hashBlockBytes> innerPad_{};
  std::array<std::uint8_t, hashBlockBytes> outerPad_{};
};

// The OpenSSL objects of one thread, fetched and set up once: a packet's keys are set on them
// each time.
class Crypto {
 public:
  Crypto()
      : sha256_(EVP_MD_fetch(nullptr, "SHA256", nullptr)),
        gcm_(EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr)),
        ecb_(EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr)),
        work_(EVP_MD_CTX_new()),
        gcmContext_(EVP_CIPHER_CTX_new()),
        ecbContext_(EVP_CIPHER_CTX_new()) {
    usable_ = sha256_ && gcm_ && ecb_ && work_ && gcmContext_ && ecbContext_ &&
              EVP_DecryptInit_ex2(gcmContext_.get(), gcm_.get(), nullptr, nullptr, nullptr) == 1 &&
              EVP_EncryptInit_ex2(ecbContext_.get(), ecb_.get(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ecbContext_.get(), 0) == 1;
    for (std::size_t at = 0; at < versions.size(); ++at) {
      salts_[at].set(versions[at].salt);
    }
  }

  bool usable() const { return usable_; }

  // RFC 9001, section 5.2: the client's Initial secret, then its key, IV and header key.
  bool deriveKeys(const Version& version, ByteSpan connectionID, QuicInitialKeys& keys) {
    const HmacKey& salt = salts_[static_cast<std::size_t>(&version - versions.data())];
    Hash initialSecret{};
    Hash clientSecret{};
    if (!salt.mac(work_.get(), sha256_.get(), connectionID, initialSecret)) {
      return false;
    }
    secret_.set(initialSecret);
    if (!expandLabel("client in", clientSecret)) {
      return false;
    }
    secret_.set(clientSecret);
    return expandLabel(version.keyLabel, keys.key) && expandLabel(version.ivLabel, keys.iv) &&
           expandLabel(version.headerProtectionLabel, keys.headerProtection);
  }

  bool headerMask(ByteSpan key, ByteSpan sample, std::array<std::uint8_t, 16>& mask) {
    int written = 0;
    return EVP_EncryptInit_ex2(ecbContext_.get(), nullptr, key.data(), nullptr, nullptr) == 1 &&
           EVP_EncryptUpdate(ecbContext_.get(), mask.data(), &written, sample.data(),
                             static_cast<int>(sample.size())) == 1 &&
           written == static_cast<int>(mask.size());
  }

  // Decrypts the payload in place; false when it does not authenticate.
  bool open(ByteSpan key, ByteSpan nonce, ByteSpan header, std::span<std::uint8_t> payload,
            ByteSpan tag) {
    EVP_CIPHER_CTX* context = gcmContext_.get();
    int written = 0;
    return EVP_DecryptInit_ex2(context, nullptr, key.data(), nonce.data(), nullptr) == 1 &&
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
  // HKDF-Expand-Label of TLS 1.3 with the secret set and an empty context, for outputs of one
  // hash or less.
  template <std::size_t size>
  bool expandLabel(std::string_view label, std::array<std::uint8_t, size>& out) {
    static_assert(size <= hashBytes);
    std::array<std::uint8_t, 32> info{};
    constexpr std::string_view prefix = "tls13 ";
    const std::size_t labelBytes = prefix.size() + label.size();
    info[0] = 0;
    info[1] = static_cast<std::uint8_t>(size);
    info[2] = static_cast<std::uint8_t>(labelBytes);
    std::memcpy(info.data() + 3, prefix.data(), prefix.size());
    std::memcpy(info.data() + 3 + prefix.size(), label.data(), label.size());
    info[3 + labelBytes] = 0;     // the context's length
    info[4 + labelBytes] = 0x01;  // the first and only block's counter
    Hash block{};
    if (!secret_.mac(work_.get(), sha256_.get(), ByteSpan(info.data(), 5 + labelBytes), block)) {
      return false;
    }
    std::memcpy(out.data(), block.data(), size);
    return true;
  }

  std::unique_ptr<EVP_MD, FreeOpenSSL> sha256_;
  std::unique_ptr<EVP_CIPHER, FreeOpenSSL> gcm_;
  std::unique_ptr<EVP_CIPHER, FreeOpenSSL> ecb_;
  std::unique_ptr<EVP_MD_CTX, FreeOpenSSL> work_;
  CipherContext gcmContext_;
  CipherContext ecbContext_;
  std::array<HmacKey, versions.size()> salts_;
  HmacKey secret_;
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

// How many bytes at the front are zero, eight at a time.
std::size_t zeroRun(ByteSpan bytes) {
  std::size_t at = 0;
  for (std::uint64_t word = 0; at + sizeof word <= bytes.size(); at += sizeof word) {
    std::memcpy(&word, bytes.data() + at, sizeof word);
    if (word != 0) {
      break;
    }
  }
  while (at < bytes.size() && bytes[at] == 0) {
    ++at;
  }
  return at;
}

// Walks the frames of a decrypted Initial payload, calling visit(offset, data) on each CRYPTO
// frame; false when a frame does not fit or has no place in an Initial packet.
template <class Visit>
bool walkFrames(ByteSpan payload, Visit visit) {
  ByteCursor cursor(payload);
  while (!cursor.atEnd()) {
    const std::uint64_t type = cursor.readVarint();
    switch (type) {
      case 0x00:  // PADDING, in runs that fill most of a packet
        cursor.take(zeroRun(cursor.rest()));
        break;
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
        if (!cursor.failed()) {
          visit(offset, data);
        }
        break;
      }
      case 0x1C: {            // CONNECTION_CLOSE
        cursor.readVarint();  // error code
        cursor.readVarint();  // frame type
        cursor.take(cursor.readVarint());
        break;
      }
      default:
        return false;
    }
    if (cursor.failed()) {
      return false;
    }
  }
  return true;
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
  QuicInitialKeys keys;
  if (known == nullptr || !crypto.usable() || !crypto.deriveKeys(*known, connectionID, keys)) {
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
  // Checked whole first: a packet that the server refuses gives nothing.
  if (walkFrames(payload, [](std::uint64_t, ByteSpan) {})) {
    walkFrames(payload, [this](std::uint64_t offset, ByteSpan data) { addCrypto(offset, data); });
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
  if (ranges_.size() > maxCryptoPieces) {
    overLimit_ = true;
  }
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
