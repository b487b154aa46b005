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
using DigestContext = std::unique_ptr<EVP_MD_CTX, FreeOpenSSL>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, FreeOpenSSL>;

constexpr std::size_t hashBytes = 32;
constexpr std::size_t hashBlockBytes = 64;
using Hash = std::array<std::uint8_t, hashBytes>;

// The message that HKDF-Expand-Label of TLS 1.3 authenticates for an output of one hash or less
// with an empty context: the label's info and the counter of the first and only block.
class ExpandLabelMessage {
 public:
  ExpandLabelMessage(std::string_view label, std::size_t outBytes) {
    constexpr std::string_view prefix = "tls13 ";
    const std::size_t labelBytes = prefix.size() + label.size();
    bytes_[0] = 0;
    bytes_[1] = static_cast<std::uint8_t>(outBytes);
    bytes_[2] = static_cast<std::uint8_t>(labelBytes);
    std::memcpy(bytes_.data() + 3, prefix.data(), prefix.size());
    std::memcpy(bytes_.data() + 3 + prefix.size(), label.data(), label.size());
    bytes_[3 + labelBytes] = 0;     // the context's length
    bytes_[4 + labelBytes] = 0x01;  // the block's counter
    size_ = 5 + labelBytes;
  }

  ByteSpan bytes() const { return ByteSpan(bytes_.data(), size_); }

 private:
  std::array<std::uint8_t, 32> bytes_{};
  std::size_t size_ = 0;
};

// The padded blocks of an HMAC-SHA256 key of at most one block.
struct HmacPads {
  explicit HmacPads(ByteSpan key) {
    inner.fill(0x36);
    outer.fill(0x5C);
    for (std::size_t i = 0; i < key.size(); ++i) {
      inner[i] ^= key[i];
      outer[i] ^= key[i];
    }
  }

  std::array<std::uint8_t, hashBlockBytes> inner;
  std::array<std::uint8_t, hashBlockBytes> outer;
};

// An HMAC-SHA256 key used for several messages: SHA-256's states after its padded blocks, copied
// for each message. In OpenSSL 3.0 a copy allocates and costs about as much as hashing a block
// again, so a key used once is better hashed from its pads.
struct HmacKey {
  DigestContext inner{EVP_MD_CTX_new()};
  DigestContext outer{EVP_MD_CTX_new()};
};

// The key derivation's SHA-256 objects of one thread, with each version's salt kept as a key.
class KeyDerivation {
 public:
  KeyDerivation() : sha256_(EVP_MD_fetch(nullptr, "SHA256", nullptr)) {
    usable_ = sha256_ && work_ && secret_.inner && secret_.outer;
    for (std::size_t at = 0; usable_ && at < versions.size(); ++at) {
      usable_ = salts_[at].inner && salts_[at].outer && keep(versions[at].salt, salts_[at]);
    }
  }

  // RFC 9001, section 5.2: the client's Initial secret, then its key, IV and header key.
  std::optional<QuicInitialKeys> clientKeys(const Version& version, ByteSpan connectionID) {
    const HmacKey& salt = salts_[static_cast<std::size_t>(&version - versions.data())];
    Hash initialSecret{};
    Hash clientSecret{};
    QuicInitialKeys keys;
    if (usable_ && mac(salt, connectionID, initialSecret) &&
        macOnce(initialSecret, ExpandLabelMessage("client in", hashBytes).bytes(), clientSecret) &&
        keep(clientSecret, secret_) && expandLabel(version.keyLabel, keys.key) &&
        expandLabel(version.ivLabel, keys.iv) &&
        expandLabel(version.headerProtectionLabel, keys.headerProtection)) {
      return keys;
    }
    return std::nullopt;
  }

  static KeyDerivation& ofThisThread() {
    thread_local KeyDerivation derivation;
    return derivation;
  }

 private:
  bool keep(ByteSpan key, HmacKey& kept) {
    const HmacPads pads(key);
    return EVP_DigestInit_ex2(kept.inner.get(), sha256_.get(), nullptr) == 1 &&
           EVP_DigestUpdate(kept.inner.get(), pads.inner.data(), pads.inner.size()) == 1 &&
           EVP_DigestInit_ex2(kept.outer.get(), sha256_.get(), nullptr) == 1 &&
           EVP_DigestUpdate(kept.outer.get(), pads.outer.data(), pads.outer.size()) == 1;
  }

  bool mac(const HmacKey& key, ByteSpan message, Hash& out) {
    Hash inner{};
    EVP_MD_CTX* work = work_.get();
    return EVP_MD_CTX_copy_ex(work, key.inner.get()) == 1 &&
           EVP_DigestUpdate(work, message.data(), message.size()) == 1 &&
           EVP_DigestFinal_ex(work, inner.data(), nullptr) == 1 &&
           EVP_MD_CTX_copy_ex(work, key.outer.get()) == 1 &&
           EVP_DigestUpdate(work, inner.data(), inner.size()) == 1 &&
           EVP_DigestFinal_ex(work, out.data(), nullptr) == 1;
  }

  bool macOnce(ByteSpan key, ByteSpan message, Hash& out) {
    const HmacPads pads(key);
    Hash inner{};
    EVP_MD_CTX* work = work_.get();
    return EVP_DigestInit_ex2(work, sha256_.get(), nullptr) == 1 &&
           EVP_DigestUpdate(work, pads.inner.data(), pads.inner.size()) == 1 &&
           EVP_DigestUpdate(work, message.data(), message.size()) == 1 &&
           EVP_DigestFinal_ex(work, inner.data(), nullptr) == 1 &&
           EVP_DigestInit_ex2(work, sha256_.get(), nullptr) == 1 &&
           EVP_DigestUpdate(work, pads.outer.data(), pads.outer.size()) == 1 &&
           EVP_DigestUpdate(work, inner.data(), inner.size()) == 1 &&
           EVP_DigestFinal_ex(work, out.data(), nullptr) == 1;
  }

  // HKDF-Expand-Label with the kept secret.
  template <std::size_t size>
  bool expandLabel(std::string_view label, std::array<std::uint8_t, size>& out) {
    static_assert(size <= hashBytes);
    Hash block{};
    if (!mac(secret_, ExpandLabelMessage(label, size).bytes(), block)) {
      return false;
    }
    std::memcpy(out.data(), block.data(), size);
    return true;
  }

  std::unique_ptr<EVP_MD, FreeOpenSSL> sha256_;
  DigestContext work_{EVP_MD_CTX_new()};
  std::array<HmacKey, versions.size()> salts_;
  HmacKey secret_;
  bool usable_ = false;
};

using Key = std::array<std::uint8_t, 16>;

// Where a packet's keys come from. A flow's first Initial brings a new connection ID, whose keys
// no cipher context holds; a later packet has the keys of one read before, which the contexts
// often still hold.
enum class KeysOf { newConnectionID, earlierPacket };

// The cipher objects of one thread, fetched and set up once. Each context keeps the last key set
// on it, so that the later packets of a flow skip setting it again: setting both keys costs about
// half as much as decrypting a 1,200-byte packet.
class Crypto {
 public:
  Crypto()
      : gcm_(EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr)),
        ecb_(EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr)) {
    usable_ =
        gcm_ && ecb_ && gcm128_.context && ecb128_.context &&
        EVP_DecryptInit_ex2(gcm128_.context.get(), gcm_.get(), nullptr, nullptr, nullptr) == 1 &&
        EVP_EncryptInit_ex2(ecb128_.context.get(), ecb_.get(), nullptr, nullptr, nullptr) == 1;
  }

  bool usable() const { return usable_; }

  // The mask of one block. ECB's padding is left on: it acts only in the last call, which is not
  // made here, and in OpenSSL 3.0 setting a key on a context without it costs half as much again.
  bool headerMask(const Key& key, KeysOf source, ByteSpan sample,
                  std::array<std::uint8_t, 16>& mask) {
    int written = 0;
    return ecb128_.set(key, source, nullptr, 1) &&
           EVP_EncryptUpdate(ecb128_.context.get(), mask.data(), &written, sample.data(),
                             static_cast<int>(sample.size())) == 1 &&
           written == static_cast<int>(mask.size());
  }

  // Decrypts the payload in place; false when it does not authenticate.
  bool open(const Key& key, KeysOf source, ByteSpan nonce, ByteSpan header,
            std::span<std::uint8_t> payload, ByteSpan tag) {
    EVP_CIPHER_CTX* context = gcm128_.context.get();
    int written = 0;
    return gcm128_.set(key, source, nonce.data(), 0) &&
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
  struct KeyedContext {
    CipherContext context{EVP_CIPHER_CTX_new()};
    std::optional<Key> key;  // unknown after a failure

    // Sets the key unless the context holds it, and the IV if there is one.
    bool set(const Key& wanted, KeysOf source, const std::uint8_t* iv, int encrypt) {
      if (source == KeysOf::earlierPacket && key == wanted) {
        return iv == nullptr ||
               EVP_CipherInit_ex2(context.get(), nullptr, nullptr, iv, encrypt, nullptr) == 1;
      }
      key.reset();
      if (EVP_CipherInit_ex2(context.get(), nullptr, wanted.data(), iv, encrypt, nullptr) != 1) {
        return false;
      }
      key = wanted;
      return true;
    }
  };

  std::unique_ptr<EVP_CIPHER, FreeOpenSSL> gcm_;
  std::unique_ptr<EVP_CIPHER, FreeOpenSSL> ecb_;
  KeyedContext gcm128_;
  KeyedContext ecb128_;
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

// How many bytes at the front are zero, 32 at a time, then eight.
std::size_t zeroRun(ByteSpan bytes) {
  std::size_t at = 0;
  for (std::array<std::uint64_t, 4> words{}; at + sizeof words <= bytes.size();
       at += sizeof words) {
    std::memcpy(words.data(), bytes.data() + at, sizeof words);
    if ((words[0] | words[1] | words[2] | words[3]) != 0) {
      break;
    }
  }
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
  if (known == nullptr) {
    return std::nullopt;
  }
  return KeyDerivation::ofThisThread().clientKeys(*known, connectionID);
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
  Crypto& crypto = Crypto::ofThisThread();
  if (!crypto.usable()) {
    return;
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
  const KeysOf source = protection_ ? KeysOf::earlierPacket : KeysOf::newConnectionID;
  std::array<std::uint8_t, 16> mask{};
  if (!crypto.headerMask(keys.headerProtection, source,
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
  if (!crypto.open(keys.key, source, nonce, packet.first(payloadOffset), payload,
                   packet.last(tagBytes))) {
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
  // Checked whole first: a packet that the server refuses gives nothing. The first CRYPTO frames
  // are noted on the way, which is all that most packets hold; one with more is walked again.
  struct CryptoFrame {
    std::uint64_t offset = 0;
    ByteSpan data;
  };
  std::array<CryptoFrame, 4> noted;
  std::size_t count = 0;
  const bool valid = walkFrames(payload, [&](std::uint64_t offset, ByteSpan data) {
    if (count < noted.size()) {
      noted[count] = {offset, data};
    }
    ++count;
  });
  if (!valid) {
    return;
  }
  if (count > noted.size()) {
    walkFrames(payload, [this](std::uint64_t offset, ByteSpan data) { addCrypto(offset, data); });
    return;
  }
  for (const auto& [offset, data] : std::span(noted).first(count)) {
    addCrypto(offset, data);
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
