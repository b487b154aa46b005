/*
 * Reads a SOCKS5 client's greeting and request from raw bytes and builds the server's two answers.
 * The parsers keep no state: the caller passes everything received since the start of the message,
 * and after NeedMoreBytes calls again with a longer buffer. A completed parse reports how many
 * bytes it consumed, which is where the next part of the stream begins. The exchange runs
 * greeting, method selection, request, reply.
 */
#include "Platform/ProxyFlowSource/Socks5Request.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace vantry {

namespace {

constexpr std::uint8_t socksVersion = 0x05;
constexpr std::uint8_t methodNoAuthentication = 0x00;
constexpr std::uint8_t methodNoneAcceptable = 0xff;
constexpr std::uint8_t commandConnect = 0x01;
constexpr std::uint8_t addressIPv4 = 0x01;
constexpr std::uint8_t addressDomainName = 0x03;
constexpr std::uint8_t addressIPv6 = 0x04;

Socks5RequestParse refused(Socks5Reply reply) { return {Socks5RequestParse::Refused{reply}}; }

// The port is in network byte order: 0x01 0xbb is 443. Both bytes must already be there, as no
// bounds are checked.
std::uint16_t portAt(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// Reads 4 bytes for AF_INET and 16 for AF_INET6, so the span must match the family.
std::string addressText(int family, std::span<const std::uint8_t> address) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, address.data(), text, sizeof text);
  return text;
}

}  // namespace

Socks5GreetingParse parseSocks5Greeting(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    return {Socks5GreetingParse::NeedMoreBytes{}};
  }
  // Judged on the first byte alone, so a client speaking another protocol is not left waiting for
  // more.
  if (bytes[0] != socksVersion) {
    return {Socks5GreetingParse::Malformed{}};
  }
  if (bytes.size() < 2) {
    return {Socks5GreetingParse::NeedMoreBytes{}};
  }
  const std::size_t methodCount = bytes[1];
  if (methodCount == 0) {
    return {Socks5GreetingParse::Malformed{}};
  }
  if (bytes.size() < 2 + methodCount) {
    return {Socks5GreetingParse::NeedMoreBytes{}};
  }
  const auto methods = bytes.subspan(2, methodCount);
  const bool offered =
      std::find(methods.begin(), methods.end(), methodNoAuthentication) != methods.end();
  // The bytes 05 01 00 give consumed 3 and offered true. A greeting without that method is still
  // Complete; the caller sees the flag and answers with a refusal.
  return {Socks5GreetingParse::Complete{2 + methodCount, offered}};
}

Socks5RequestParse parseSocks5Request(std::span<const std::uint8_t> bytes) {
  // VER CMD RSV ATYP, then the address and a 2-byte port.
  constexpr std::size_t headerSize = 4;
  if (!bytes.empty() && bytes[0] != socksVersion) {
    return refused(Socks5Reply::generalFailure);
  }
  if (bytes.size() < headerSize) {
    return {Socks5RequestParse::NeedMoreBytes{}};
  }
  // Refused from the header alone, before the address has arrived.
  if (bytes[1] != commandConnect) {
    return refused(Socks5Reply::commandNotSupported);
  }
  std::size_t addressStart = headerSize;
  std::size_t addressSize = 0;
  switch (bytes[3]) {
    case addressIPv4:
      addressSize = 4;
      break;
    case addressIPv6:
      addressSize = 16;
      break;
    case addressDomainName:
      if (bytes.size() < headerSize + 1) {
        return {Socks5RequestParse::NeedMoreBytes{}};
      }
      // A domain name has a length byte before it, so its text starts one byte later than an
      // address would.
      addressStart = headerSize + 1;
      addressSize = bytes[headerSize];
      if (addressSize == 0) {
        return refused(Socks5Reply::generalFailure);
      }
      break;
    default:
      return refused(Socks5Reply::addressTypeNotSupported);
  }
  // For "example.com" this is 5 + 11 + 2 = 18 bytes; the longest name, 255 bytes, makes 262.
  const std::size_t total = addressStart + addressSize + 2;
  if (bytes.size() < total) {
    return {Socks5RequestParse::NeedMoreBytes{}};
  }
  const auto address = bytes.subspan(addressStart, addressSize);
  const std::uint16_t port = portAt(bytes, addressStart + addressSize);
  std::string host;
  switch (bytes[3]) {
    case addressIPv4:
      host = addressText(AF_INET, address);
      break;
    case addressIPv6:
      host = addressText(AF_INET6, address);
      break;
    // Only a domain name gets here, since the first switch returned for unknown types.
    default:
      host.assign(address.begin(), address.end());
  }
  // A domain name that is an address text is an address: the client named no host.
  auto target = ConnectTarget::fromHost(host, port);
  if (!target) {
    return refused(Socks5Reply::generalFailure);
  }
  return {Socks5RequestParse::Connect{std::move(*target), total}};
}

Bytes socks5MethodSelection(bool accepted) {
  return {socksVersion, accepted ? methodNoAuthentication : methodNoneAcceptable};
}

Bytes socks5Reply(Socks5Reply reply, std::span<const std::uint8_t> boundAddress,
                  std::uint16_t boundPort) {
  const bool ipv6 = boundAddress.size() == 16;
  Bytes message;
  // Room for the longest reply, the 22 bytes of IPv6; an IPv4 reply takes 10.
  message.reserve(4 + 16 + 2);
  message.push_back(socksVersion);
  message.push_back(static_cast<std::uint8_t>(reply));
  message.push_back(0x00);
  message.push_back(ipv6 ? addressIPv6 : addressIPv4);
  if (ipv6 || boundAddress.size() == 4) {
    message.insert(message.end(), boundAddress.begin(), boundAddress.end());
  } else {
    message.insert(message.end(), 4, 0x00);
  }
  message.push_back(static_cast<std::uint8_t>(boundPort >> 8));
  message.push_back(static_cast<std::uint8_t>(boundPort & 0xff));
  return message;
}

}  // namespace vantry
