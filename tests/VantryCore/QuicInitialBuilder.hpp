#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>

#include "VantryCore/Bytes.hpp"
#include "VantryCore/QuicInitial.hpp"
#include "tests/VantryCore/ClientHelloBuilder.hpp"

namespace vantry::wire {

// Appends a QUIC variable-length integer in its shortest form.
inline void appendVarint(Bytes& out, std::uint64_t number) {
  if (number < 0x40) {
    appendNumber(out, number, 1);
  } else if (number < 0x4000) {
    appendNumber(out, 0x4000 | number, 2);
  } else if (number < 0x40000000) {
    appendNumber(out, 0x80000000 | number, 4);
  } else {
    appendNumber(out, 0xC000000000000000 | number, 8);
  }
}

// The frames of a packet's payload, as a client puts them in its Initials.
struct QuicFrames {
  Bytes bytes;

  QuicFrames& crypto(std::uint64_t offset, std::span<const std::uint8_t> data) {
    bytes.push_back(0x06);
    appendVarint(bytes, offset);
    appendVarint(bytes, data.size());
    bytes.insert(bytes.end(), data.begin(), data.end());
    return *this;
  }
  QuicFrames& padding(std::size_t count) {
    bytes.insert(bytes.end(), count, 0x00);
    return *this;
  }
  QuicFrames& ping() {
    bytes.push_back(0x01);
    return *this;
  }
  // An ACK with ECN counts, of one gap and two ranges.
  QuicFrames& ack() {
    bytes.insert(bytes.end(), {0x03, 0x05, 0x00, 0x01, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00});
    return *this;
  }
  QuicFrames& raw(std::span<const std::uint8_t> frame) {
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    return *this;
  }
};

// A client's long-header packet, protected as a QUIC stack does it, with the Initial keys of
// `keyConnectionID` (its own connection ID unless the test says otherwise).
struct QuicPacketBuilder {
  std::uint32_t version = 1;
  std::uint8_t type = 0;  // Initial for version 1
  Bytes destination = Bytes{0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
  Bytes source = Bytes{0x01, 0x02, 0x03, 0x04};
  Bytes token;
  std::uint64_t packetNumber = 0;
  std::size_t numberBytes = 2;
  std::uint8_t reservedBits = 0;
  Bytes frames;
  // PADDING frames at the payload's end bring the packet to this size, if it is smaller.
  std::size_t paddedTo = 0;
  std::optional<Bytes> keyConnectionID;

  Bytes packet() const {
    Bytes payload = frames;
    const std::size_t tag = 16;
    Bytes header = {
        static_cast<std::uint8_t>(0xC0 | type << 4 | reservedBits << 2 | (numberBytes - 1))};
    appendNumber(header, version, 4);
    appendField(header, destination, 1);
    appendField(header, source, 1);
    const bool initial = version == 1 ? type == 0 : type == 1;
    if (initial) {
      appendVarint(header, token.size());
      header.insert(header.end(), token.begin(), token.end());
    }
    // The length in its 2-byte form, so that padding does not change the header's size.
    const std::size_t headerBytes = header.size() + 2 + numberBytes;
    if (headerBytes + payload.size() + tag < paddedTo) {
      payload.resize(paddedTo - headerBytes - tag, 0x00);
    }
    appendNumber(header, 0x4000 | (numberBytes + payload.size() + tag), 2);
    const std::size_t numberOffset = header.size();
    appendNumber(header, packetNumber, numberBytes);

    const auto keys = QuicInitialKeys::derive(version == 1 || version == 0x6b3343cf ? version : 1,
                                              keyConnectionID ? *keyConnectionID : destination);
    if (!keys) {
      throw std::runtime_error("no keys");
    }
    std::array<std::uint8_t, 12> nonce = keys->iv;
    for (std::size_t i = 0; i < 8; ++i) {
      nonce[11 - i] ^= static_cast<std::uint8_t>(packetNumber >> (8 * i));
    }
    Bytes packet = header;
    packet.resize(header.size() + payload.size() + tag);
    const std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> gcm(EVP_CIPHER_CTX_new(),
                                                                         EVP_CIPHER_CTX_free);
    int written = 0;
    EVP_EncryptInit_ex2(gcm.get(), EVP_aes_128_gcm(), keys->key.data(), nonce.data(), nullptr);
    EVP_EncryptUpdate(gcm.get(), nullptr, &written, header.data(), static_cast<int>(header.size()));
    EVP_EncryptUpdate(gcm.get(), packet.data() + header.size(), &written, payload.data(),
                      static_cast<int>(payload.size()));
    EVP_EncryptFinal_ex(gcm.get(), nullptr, &written);
    EVP_CIPHER_CTX_ctrl(gcm.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag),
                        packet.data() + header.size() + payload.size());

    const std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ecb(EVP_CIPHER_CTX_new(),
                                                                         EVP_CIPHER_CTX_free);
    std::array<std::uint8_t, 32> mask{};
    EVP_EncryptInit_ex2(ecb.get(), EVP_aes_128_ecb(), keys->headerProtection.data(), nullptr,
                        nullptr);
    EVP_CIPHER_CTX_set_padding(ecb.get(), 0);
    EVP_EncryptUpdate(ecb.get(), mask.data(), &written, packet.data() + numberOffset + 4, 16);
    packet[0] ^= mask[0] & 0x0F;
    for (std::size_t i = 0; i < numberBytes; ++i) {
      packet[numberOffset + i] ^= mask[1 + i];
    }
    return packet;
  }
};

// Packets joined into one datagram.
inline Bytes datagramOf(std::initializer_list<Bytes> packets) {
  Bytes datagram;
  for (const auto& packet : packets) {
    datagram.insert(datagram.end(), packet.begin(), packet.end());
  }
  return datagram;
}

}  // namespace vantry::wire
