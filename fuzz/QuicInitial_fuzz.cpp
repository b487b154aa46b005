// The QUIC Initial reader takes the first datagrams that any program on the machine sends to
// port 443. It must never crash or read past a datagram; a name it returns is one that a
// ClientHello may carry; an answer other than "need more" stays; and the CRYPTO stream of a
// ClientHello, cut into frames of sizes and order drawn from the input (no more of them than the
// pieces the reader keeps), over Initials in as many datagrams, gives the name of the whole
// hello.
//
// The input is a list of datagrams, each a 2-byte length and its bytes. Inputs of the second
// kind are marked by a first byte of 0xFF: a ClientHello handshake message follows, which the
// target protects itself, so that the fuzzer reaches the frames and the hello behind the AEAD.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "VantryCore/ClientHello.hpp"
#include "VantryCore/QuicInitial.hpp"

namespace {

using vantry::QuicInitialKeys;
using vantry::QuicInitialRead;
using vantry::QuicInitialReader;
using Bytes = std::vector<std::uint8_t>;

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

void checkName(const QuicInitialRead& read) {
  if (const auto* found = std::get_if<QuicInitialRead::ServerName>(&read.value)) {
    require(!found->name.empty() && found->name.size() <= 255);
    require(std::all_of(found->name.begin(), found->name.end(),
                        [](char c) { return c >= 0x21 && c <= 0x7E; }));
  }
}

// Feeds each datagram in a buffer of its own, so that reading one byte more is caught.
QuicInitialRead feed(QuicInitialReader& reader, std::span<const std::uint8_t> datagram,
                     const std::optional<QuicInitialRead>& before) {
  const auto copy = std::make_unique<std::uint8_t[]>(datagram.size());
  std::copy(datagram.begin(), datagram.end(), copy.get());
  const auto read = reader.add(std::span<const std::uint8_t>(copy.get(), datagram.size()));
  checkName(read);
  if (before && !std::holds_alternative<QuicInitialRead::NeedMore>(before->value)) {
    require(read == *before);
  }
  return read;
}

void appendVarint(Bytes& out, std::uint64_t number) {
  if (number < 0x40) {
    out.push_back(static_cast<std::uint8_t>(number));
  } else {
    out.push_back(static_cast<std::uint8_t>(0x40 | number >> 8));
    out.push_back(static_cast<std::uint8_t>(number));
  }
}

// A version 1 client Initial of `frames`, padded to 1200 bytes and protected.
Bytes protectedInitial(const Bytes& frames, std::uint64_t number) {
  static const Bytes connectionID = {1, 2, 3, 4, 5, 6, 7, 8};
  static const auto keys = QuicInitialKeys::derive(1, connectionID);
  Bytes header = {0xC1, 0, 0, 0, 1, 8};  // 2-byte packet numbers
  header.insert(header.end(), connectionID.begin(), connectionID.end());
  header.insert(header.end(), {0, 0});  // no source connection ID, no token
  Bytes payload = frames;
  const std::size_t headerBytes = header.size() + 2 + 2;
  if (headerBytes + payload.size() + 16 < 1200) {
    payload.resize(1200 - headerBytes - 16, 0);
  }
  const std::size_t length = 2 + payload.size() + 16;
  header.push_back(static_cast<std::uint8_t>(0x40 | length >> 8));
  header.push_back(static_cast<std::uint8_t>(length));
  const std::size_t numberOffset = header.size();
  header.push_back(static_cast<std::uint8_t>(number >> 8));
  header.push_back(static_cast<std::uint8_t>(number));
  auto nonce = keys->iv;
  for (std::size_t i = 0; i < 8; ++i) {
    nonce[11 - i] ^= static_cast<std::uint8_t>(number >> (8 * i));
  }
  Bytes packet = header;
  packet.resize(header.size() + payload.size() + 16);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int written = 0;
  EVP_EncryptInit_ex2(context, EVP_aes_128_gcm(), keys->key.data(), nonce.data(), nullptr);
  EVP_EncryptUpdate(context, nullptr, &written, header.data(), static_cast<int>(header.size()));
  EVP_EncryptUpdate(context, packet.data() + header.size(), &written, payload.data(),
                    static_cast<int>(payload.size()));
  EVP_EncryptFinal_ex(context, nullptr, &written);
  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, packet.data() + packet.size() - 16);
  std::array<std::uint8_t, 32> mask{};
  EVP_EncryptInit_ex2(context, EVP_aes_128_ecb(), keys->headerProtection.data(), nullptr, nullptr);
  EVP_CIPHER_CTX_set_padding(context, 0);
  EVP_EncryptUpdate(context, mask.data(), &written, packet.data() + numberOffset + 4, 16);
  EVP_CIPHER_CTX_free(context);
  packet[0] ^= mask[0] & 0x0F;
  packet[numberOffset] ^= mask[1];
  packet[numberOffset + 1] ^= mask[2];
  return packet;
}

// The hello in CRYPTO frames of random sizes, in random order among PING frames, over as many
// Initials as they fill.
void checkCutHello(std::span<const std::uint8_t> hello, std::minstd_rand& random) {
  const auto whole = vantry::serverNameOfHandshake(hello);
  const auto* named = std::get_if<vantry::ClientHelloParse::ServerName>(&whole.value);
  if (!named) {
    return;
  }
  // Bytes beyond the message play no part.
  hello = hello.first(4 + (std::size_t{hello[1]} << 16 | std::size_t{hello[2]} << 8 | hello[3]));
  if (hello.size() > QuicInitialReader::maxCryptoBytes) {
    return;
  }
  struct Frame {
    std::size_t offset;
    std::size_t size;
  };
  std::vector<Frame> frames;
  // No more frames than the pieces the reader keeps apart.
  const std::size_t smallest = hello.size() / QuicInitialReader::maxCryptoPieces + 1;
  const std::size_t largest = 1 + random() % 600;
  for (std::size_t at = 0; at < hello.size();) {
    const std::size_t size = std::min(hello.size() - at, smallest + random() % largest);
    frames.push_back({at, size});
    at += size;
  }
  std::shuffle(frames.begin(), frames.end(), random);
  std::vector<Bytes> datagrams;
  Bytes payload;
  std::uint64_t number = 0;
  for (const auto& frame : frames) {
    if (payload.size() + frame.size > 1100) {
      datagrams.push_back(protectedInitial(payload, number++));
      payload.clear();
    }
    if (random() % 4 == 0) {
      payload.push_back(0x01);
    }
    payload.push_back(0x06);
    appendVarint(payload, frame.offset);
    appendVarint(payload, frame.size);
    payload.insert(payload.end(), hello.begin() + frame.offset,
                   hello.begin() + frame.offset + frame.size);
  }
  datagrams.push_back(protectedInitial(payload, number));
  if (datagrams.size() > QuicInitialReader::maxDatagrams) {
    return;
  }
  QuicInitialReader reader;
  std::optional<QuicInitialRead> read;
  for (std::size_t at = 0; at < datagrams.size(); ++at) {
    read = feed(reader, datagrams[at], read);
    if (at + 1 < datagrams.size()) {
      require(std::holds_alternative<QuicInitialRead::NeedMore>(read->value));
    }
  }
  require(*read == QuicInitialRead::serverName(named->name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (!input.empty() && input[0] == 0xFF) {
    std::uint32_t seed = 2166136261u;
    for (const auto byte : input) {
      seed = (seed ^ byte) * 16777619u;
    }
    std::minstd_rand random(seed);
    checkCutHello(input.subspan(1), random);
    return 0;
  }
  QuicInitialReader reader;
  std::optional<QuicInitialRead> read;
  for (std::size_t at = 0; at + 2 <= input.size();) {
    const std::size_t length = std::size_t{input[at]} << 8 | input[at + 1];
    const auto datagram = input.subspan(at + 2, std::min(length, input.size() - at - 2));
    read = feed(reader, datagram, read);
    at += 2 + datagram.size();
  }
  return 0;
}
