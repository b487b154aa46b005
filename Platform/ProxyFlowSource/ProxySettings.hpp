#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace vantry {

// Connect to another address and port than the one asked for, the way curl's --connect-to or a
// hosts-file entry does: the flow is still judged by what the client asked for.
struct ConnectOverride {
  std::string host;  // as the client names it, compared without regard to case
  std::uint16_t port = 0;
  std::string address;  // an IP address
  std::uint16_t addressPort = 0;

  // "HOST:PORT=ADDRESS:PORT", the address of IPv6 in brackets.
  static std::optional<ConnectOverride> parse(std::string_view text);

  bool operator==(const ConnectOverride&) const = default;
};

// How the local proxy listens and how long it waits.
struct ProxySettings {
  // Only a loopback address: the proxy serves this machine's programs and nobody else.
  std::string listenAddress = "127.0.0.1";
  std::uint16_t listenPort = 1080;  // 0 picks a free port
  std::size_t maximumConnections = 1024;
  // No user takes more than this, so that another user's programs still get through.
  std::size_t maximumConnectionsPerUser = 256;
  std::chrono::milliseconds handshakeTimeout{10000};
  std::chrono::milliseconds connectTimeout{10000};
  // How long a look larger than what has arrived waits for the rest of it.
  std::chrono::milliseconds largerLookTimeout{200};
  // How long a connection may carry nothing either way before it is closed; and once one side
  // has ended its sending, how long the other may stay silent.
  std::chrono::milliseconds idleTimeout{std::chrono::minutes(5)};
  std::chrono::milliseconds halfCloseTimeout{std::chrono::minutes(1)};
  // Each serves its share of the connections; with fewer than the processors, a burst of short
  // connections waits on them.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<ConnectOverride> connectOverrides;

  // From command-line options: --listen ADDRESS:PORT, --connect-to HOST:PORT=ADDRESS:PORT
  // (repeatable), --max-connections N, --max-connections-per-user N, --idle-timeout SECONDS,
  // --half-close-timeout SECONDS, --threads N. Gives an error text for anything else.
  static std::variant<ProxySettings, std::string> fromArguments(
      const std::vector<std::string>& arguments);
  static const std::string& argumentsUsage();
};

}  // namespace vantry
