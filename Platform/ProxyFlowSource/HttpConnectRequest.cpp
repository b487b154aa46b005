/*
 * Reads the head of a CONNECT request and writes the response heads. The parser keeps no state: it
 * looks for the empty line that ends the head, so the caller must pass the buffer from its first
 * byte again each time more arrives. Only then is the request line split and its target handed to
 * `authority`, so a fault in that line is not answered before the head is complete. The result is
 * a target with the head's length, a call for more bytes, or the status to refuse with.
 */
#include "Platform/ProxyFlowSource/HttpConnectRequest.hpp"

#include <fmt/format.h>

#include <string_view>

namespace vantry {

namespace {

HttpConnectParse refused(HttpConnectStatus status) { return {HttpConnectParse::Refused{status}}; }

// Where the head ends: after the first empty line, whether lines end in CRLF or a bare LF.
std::size_t headEnd(std::string_view text) {
  for (std::size_t newline = text.find('\n'); newline != std::string_view::npos;
       newline = text.find('\n', newline + 1)) {
    const std::size_t next = newline + 1;
    if (next < text.size() && text[next] == '\n') {
      return next + 1;
    }
    // For "CONNECT a:1 HTTP/1.1\r\n\r\n" the first newline is at 21, so `next` is 22 and the
    // result is 24, the full length.
    if (next + 1 < text.size() && text[next] == '\r' && text[next + 1] == '\n') {
      return next + 2;
    }
  }
  return std::string_view::npos;
}

// The authority form "host:port" or "[v6address]:port".
std::optional<ConnectTarget> authority(std::string_view text) {
  // The last colon parts host and port, so "[::1]:443" gives "[::1]" and 443.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  auto host = text.substr(0, colon);
  const auto port = portNumber(text.substr(colon + 1));
  if (!port) {
    return std::nullopt;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    auto target = ConnectTarget::fromHost(host, *port);
    // Brackets are for IPv6 alone; a name or an IPv4 address inside them is refused.
    if (!target || target->kind != ConnectTarget::Kind::ipv6) {
      return std::nullopt;
    }
    return target;
  }
  auto target = ConnectTarget::fromHost(host, *port);
  // An IPv6 address must come in brackets, else its colons and the port's are ambiguous.
  if (!target || target->kind == ConnectTarget::Kind::ipv6) {
    return std::nullopt;
  }
  return target;
}

std::string_view reasonPhrase(HttpConnectStatus status) {
  switch (status) {
    case HttpConnectStatus::connectionEstablished:
      return "Connection established";
    case HttpConnectStatus::badRequest:
      return "Bad Request";
    case HttpConnectStatus::forbidden:
      return "Forbidden";
    case HttpConnectStatus::methodNotAllowed:
      return "Method Not Allowed";
    case HttpConnectStatus::requestHeaderFieldsTooLarge:
      return "Request Header Fields Too Large";
    case HttpConnectStatus::badGateway:
      return "Bad Gateway";
    case HttpConnectStatus::gatewayTimeout:
      return "Gateway Timeout";
  }
  return "Bad Request";
}

}  // namespace

HttpConnectParse parseHttpConnect(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()),
                              std::min(bytes.size(), HttpConnectParse::maximumHeadBytes));
  const std::size_t end = headEnd(text);
  if (end == std::string_view::npos) {
    // The view stops at 8192 bytes, so a head that ends later is refused even when `bytes` holds
    // all of it.
    if (bytes.size() >= HttpConnectParse::maximumHeadBytes) {
      return refused(HttpConnectStatus::requestHeaderFieldsTooLarge);
    }
    return {HttpConnectParse::NeedMoreBytes{}};
  }
  std::string_view requestLine = text.substr(0, text.find('\n'));
  if (!requestLine.empty() && requestLine.back() == '\r') {
    requestLine.remove_suffix(1);
  }
  const auto firstSpace = requestLine.find(' ');
  // With no first space, `npos + 1` wraps to 0 and this search finds nothing either; the test
  // below refuses both cases.
  const auto secondSpace = requestLine.find(' ', firstSpace + 1);
  if (firstSpace == std::string_view::npos || secondSpace == std::string_view::npos ||
      requestLine.find(' ', secondSpace + 1) != std::string_view::npos) {
    return refused(HttpConnectStatus::badRequest);
  }
  const auto method = requestLine.substr(0, firstSpace);
  const auto target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  const auto version = requestLine.substr(secondSpace + 1);
  // Checked before the method, so "GET / HTTP/2" gets 400 but "GET / HTTP/1.1" gets 405.
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    return refused(HttpConnectStatus::badRequest);
  }
  if (method != "CONNECT") {
    return refused(HttpConnectStatus::methodNotAllowed);
  }
  auto connectTarget = authority(target);
  if (!connectTarget) {
    return refused(HttpConnectStatus::badRequest);
  }
  return {HttpConnectParse::Connect{std::move(*connectTarget), end}};
}

Bytes httpConnectResponse(HttpConnectStatus status) {
  std::string head =
      fmt::format("HTTP/1.1 {} {}\r\n", static_cast<int>(status), reasonPhrase(status));
  if (status == HttpConnectStatus::methodNotAllowed) {
    head += "Allow: CONNECT\r\n";
  }
  // After a 200 to CONNECT, the bytes that follow the empty line are tunnel data, not a body, so
  // no length is given.
  if (status != HttpConnectStatus::connectionEstablished) {
    head += "Content-Length: 0\r\nConnection: close\r\n";
  }
  head += "\r\n";
  return Bytes(head.begin(), head.end());
}

}  // namespace vantry
