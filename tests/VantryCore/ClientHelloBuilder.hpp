#pragma once

#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "VantryCore/Bytes.hpp"

namespace vantry::wire {

// Appends number as a big-endian number of width bytes.
inline void appendNumber(Bytes& out, std::size_t number, std::size_t width) {
  for (std::size_t i = width; i-- > 0;) {
    out.push_back(static_cast<std::uint8_t>(number >> (8 * i)));
  }
}

// Appends a field preceded by its length in lengthWidth bytes.
inline void appendField(Bytes& out, std::span<const std::uint8_t> field, std::size_t lengthWidth) {
  appendNumber(out, field.size(), lengthWidth);
  out.insert(out.end(), field.begin(), field.end());
}

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The data of a server_name extension: a list of (name type, name) entries.
inline Bytes serverNameList(const std::vector<std::pair<std::uint8_t, std::string>>& entries) {
  Bytes list;
  for (const auto& [type, name] : entries) {
    list.push_back(type);
    appendField(list, bytesOf(name), 2);
  }
  Bytes data;
  appendField(data, list, 2);
  return data;
}

// A ClientHello in which each test says only what differs from a plain, valid one.
struct ClientHelloBuilder {
  struct Extension {
    std::uint16_t type;
    Bytes data;
  };

  // Arrays rather than braced lists: g++ 12 takes the lists' storage for uninitialised here.
  static constexpr std::uint8_t plainCipherSuites[] = {0x13, 0x01, 0x13, 0x02, 0xC0, 0x2F};

  Bytes sessionID = Bytes(32, 0x5A);
  Bytes cipherSuites = Bytes(std::begin(plainCipherSuites), std::end(plainCipherSuites));
  Bytes compressionMethods = Bytes(1, 0x00);
  bool hasExtensionsBlock = true;
  std::vector<Extension> extensions;
  Bytes extensionsTail;   // raw bytes at the end of the extensions block, after the extensions
  Bytes afterExtensions;  // bytes after the extensions block, inside the body

  ClientHelloBuilder& extension(std::uint16_t type, Bytes data) {
    extensions.push_back({type, std::move(data)});
    return *this;
  }
  ClientHelloBuilder& serverName(const std::string& host) {
    return extension(0, serverNameList({{0, host}}));
  }
  // A padding extension (type 21) that makes the body, with what follows it, exactly bodyBytes.
  ClientHelloBuilder& paddedTo(std::size_t bodyBytes, std::size_t bytesAfterPadding) {
    const std::size_t padding = bodyBytes - body().size() - 4 - bytesAfterPadding;
    return extension(21, Bytes(padding, 0));
  }

  Bytes body() const {
    Bytes body(34, 0x03);  // legacy version and random
    appendField(body, sessionID, 1);
    appendField(body, cipherSuites, 2);
    appendField(body, compressionMethods, 1);
    if (hasExtensionsBlock) {
      Bytes block;
      for (const auto& [type, data] : extensions) {
        appendNumber(block, type, 2);
        appendField(block, data, 2);
      }
      block.insert(block.end(), extensionsTail.begin(), extensionsTail.end());
      appendField(body, block, 2);
    }
    body.insert(body.end(), afterExtensions.begin(), afterExtensions.end());
    return body;
  }

  // The handshake message: type client_hello, 24-bit length, body.
  Bytes handshake() const {
    Bytes message = {0x01};
    appendField(message, body(), 3);
    return message;
  }

  Bytes record() const;
};

// The handshake message cut into records whose fragments have the given sizes, the last one
// taking what remains.
inline Bytes inRecords(std::span<const std::uint8_t> handshake,
                       const std::vector<std::size_t>& fragmentSizes) {
  Bytes out;
  std::size_t offset = 0;
  for (std::size_t i = 0; offset < handshake.size(); ++i) {
    const std::size_t size = i < fragmentSizes.size()
                                 ? std::min(fragmentSizes[i], handshake.size() - offset)
                                 : handshake.size() - offset;
    out.insert(out.end(), {22, 3, 1});
    appendField(out, handshake.subspan(offset, size), 2);
    offset += size;
  }
  return out;
}

// The handshake message in records of at most fragmentBytes each.
inline Bytes inRecordsOf(std::span<const std::uint8_t> handshake, std::size_t fragmentBytes) {
  return inRecords(handshake,
                   std::vector<std::size_t>(handshake.size() / fragmentBytes + 1, fragmentBytes));
}

inline Bytes ClientHelloBuilder::record() const { return inRecords(handshake(), {}); }

// The largest ClientHello the layout allows, naming the host: every variable field at its longest.
inline Bytes largestHandshake(const std::string& host) {
  ClientHelloBuilder hello;
  hello.cipherSuites = Bytes(65534, 0x13);
  hello.compressionMethods = Bytes(255, 0);
  hello.serverName(host);
  hello.extension(21, Bytes(65535 - 4 - serverNameList({{0, host}}).size() - 4, 0));
  return hello.handshake();
}

// The handshake messages carried by the records of a captured stream, joined again.
inline Bytes handshakeOf(std::span<const std::uint8_t> records) {
  Bytes handshake;
  for (std::size_t offset = 0; offset + 5 <= records.size();) {
    const std::size_t length = std::size_t{records[offset + 3]} << 8 | records[offset + 4];
    const auto fragment = records.subspan(offset + 5, length);
    handshake.insert(handshake.end(), fragment.begin(), fragment.end());
    offset += 5 + length;
  }
  return handshake;
}

}  // namespace vantry::wire
