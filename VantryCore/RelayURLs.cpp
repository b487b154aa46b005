/*
 * Reduces a base URL setting to the relay's authority text and builds each endpoint URL from it.
 * fromBaseURL() lets uriparser split the text, checks scheme, host and port, and stores "host" or
 * "host:port" in one string. host() and port() take that string apart again, so they rely on the
 * exact form written there: brackets around an IPv6 literal and a port already known to be in
 * range.
 */
#include "VantryCore/RelayURLs.hpp"

#include <fmt/format.h>
#include <uriparser/Uri.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "VantryCore/ASCIICase.hpp"

namespace vantry {
namespace {

// uriparser marks an absent component with null pointers, which become an empty view here. The
// view points into the parsed text, so it must not outlive it.
std::string_view textOf(const UriTextRangeA& range) {
  if (range.first == nullptr || range.afterLast == nullptr) {
    return {};
  }
  return std::string_view(range.first, static_cast<std::size_t>(range.afterLast - range.first));
}

bool isHTTPS(std::string_view scheme) {
  constexpr std::string_view https = "https";
  return std::equal(scheme.begin(), scheme.end(), https.begin(), https.end(),
                    [](char given, char expected) { return asciiLowercased(given) == expected; });
}

// The port number, 0 when none is given (as in "https://host" or "https://host:"); nothing when
// the text names no port a connection could use.
std::optional<unsigned> portOf(std::string_view text) {
  if (text.empty()) {
    return 0u;
  }
  unsigned port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The whole text must be used up, so "80a" is refused, and a number too large for unsigned comes
  // back as an error. A written 0 is refused too, since 0 is the result that stands for no port.
  if (error != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

}  // namespace

std::optional<Relay> Relay::fromBaseURL(std::string_view baseURL) {
  UriUriA uri;
  const char* errorPosition = nullptr;
  if (uriParseSingleUriExA(&uri, baseURL.data(), baseURL.data() + baseURL.size(), &errorPosition) !=
      URI_SUCCESS) {
    return std::nullopt;
  }
  // Set up only once parsing has succeeded, so that each return below releases what the parser
  // allocated.
  const std::unique_ptr<UriUriA, void (*)(UriUriA*)> owned(&uri, uriFreeUriMembersA);

  const auto host = textOf(uri.hostText);
  if (!isHTTPS(textOf(uri.scheme)) || host.empty()) {
    return std::nullopt;
  }
  const auto port = portOf(textOf(uri.portText));
  if (!port) {
    return std::nullopt;
  }
  const bool ipLiteral = uri.hostData.ip6 != nullptr || uri.hostData.ipFuture.first != nullptr;
  std::string authority = ipLiteral ? fmt::format("[{}]", host) : std::string(host);
  if (*port != 0) {
    authority += fmt::format(":{}", *port);
  }
  return Relay(std::move(authority));
}

std::string Relay::url(std::string_view scheme, const MacID& mac, std::string_view endpoint) const {
  return fmt::format("{}://{}/v1/macs/{}/{}", scheme, authority_, mac.lowercased(), endpoint);
}

std::string Relay::host() const {
  if (authority_.starts_with('[')) {
    // For "[::1]:8443" the closing bracket is at index 4, so three characters from index 1 give
    // "::1".
    return authority_.substr(1, authority_.find(']') - 1);
  }
  return authority_.substr(0, authority_.find(':'));
}

std::uint16_t Relay::port() const {
  const auto colon = authority_.rfind(':');
  const auto close = authority_.rfind(']');
  // A colon before the closing bracket belongs to the address: "[::1]" has its last colon at 2 and
  // its bracket at 4, so the port is 443.
  if (colon == std::string::npos || (close != std::string::npos && colon < close)) {
    return 443;
  }
  // The dereference relies on fromBaseURL() having written these digits from a checked number.
  return static_cast<std::uint16_t>(*portOf(std::string_view(authority_).substr(colon + 1)));
}

std::string Relay::socketURL(const MacID& mac) const { return url("wss", mac, "socket"); }
std::string Relay::challengeURL(const MacID& mac) const { return url("https", mac, "challenge"); }
std::string Relay::unlockURL(const MacID& mac) const { return url("https", mac, "unlock"); }
std::string Relay::lockURL(const MacID& mac) const { return url("https", mac, "lock"); }
std::string Relay::pairURL(const MacID& mac) const { return url("https", mac, "pair"); }
std::string Relay::unpairURL(const MacID& mac) const { return url("https", mac, "unpair"); }

}  // namespace vantry
