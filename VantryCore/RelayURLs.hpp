#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "VantryCore/Identifiers.hpp"

namespace vantry {

// The relay's URLs for one Mac: the Mac's WebSocket and the phone's HTTPS endpoints, all under
// /v1/macs/<Mac identifier>/ on the relay's host.
class Relay {
 public:
  // From the relay base URL setting: an https URL naming the relay's host, and a port if it is
  // not the default one. Only the host and port are kept; a path, query, fragment or user
  // information of the base URL is dropped. Nothing when the text does not parse as an https URL
  // with a host, or names a port outside 1 to 65535.
  [[nodiscard]] static std::optional<Relay> fromBaseURL(std::string_view baseURL);

  std::string socketURL(const MacID& mac) const;     // wss, /socket
  std::string challengeURL(const MacID& mac) const;  // https, /challenge
  std::string unlockURL(const MacID& mac) const;     // https, /unlock
  std::string lockURL(const MacID& mac) const;       // https, /lock
  std::string pairURL(const MacID& mac) const;       // https, /pair
  std::string unpairURL(const MacID& mac) const;     // https, /unpair

  // Where the relay listens: its host (an IP literal without brackets) and port (443 unless
  // the base URL gave one).
  std::string host() const;
  std::uint16_t port() const;

  bool operator==(const Relay&) const = default;

 private:
  explicit Relay(std::string authority) : authority_(std::move(authority)) {}

  std::string url(std::string_view scheme, const MacID& mac, std::string_view endpoint) const;

  std::string authority_;  // the host (an IP literal in brackets) and ":port" when one was given
};

}  // namespace vantry
