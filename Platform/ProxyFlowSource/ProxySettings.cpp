/*
 * Turns the proxy's command line into a ProxySettings value, or into an error text at the first
 * argument that does not fit. Arguments are read in pairs, an option and its value, over a value
 * that starts from the defaults in the header, so options not given keep them. Addresses, ports
 * and counts go through the small parsers at the top, which the override parser shares for both
 * sides of its "=".
 */
#include "Platform/ProxyFlowSource/ProxySettings.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>

#include "VantryCore/ConnectTarget.hpp"

namespace vantry {

namespace {

// The host is a view into the parsed text and lives no longer than it, so callers copy it into a
// string before storing it.
struct HostAndPort {
  std::string_view host;
  std::uint16_t port;
};

// Port 0 only where the system may pick one.
std::optional<HostAndPort> hostAndPort(std::string_view text, bool portZeroAllowed = false) {
  // The last colon splits, since an IPv6 host has colons of its own: "[::1]:1080" gives "[::1]"
  // and 1080, and the brackets come off below.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return std::nullopt;
  }
  const auto port = portNumber(text.substr(colon + 1), portZeroAllowed);
  if (!port) {
    return std::nullopt;
  }
  auto host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return HostAndPort{host, *port};
}

// Accepts numeric addresses only and looks up no name, so "localhost" fails. The 16 bytes fit the
// larger family, IPv6; their content is discarded.
bool isAddress(const std::string& text) {
  std::array<unsigned char, 16> address{};
  return ::inet_pton(AF_INET, text.c_str(), address.data()) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), address.data()) == 1;
}

std::optional<unsigned> positiveNumber(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: "12x" stops early, "-5" does not parse, and a number too large
  // for unsigned gives an error.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::variant<ProxySettings, std::string> ProxySettings::fromArguments(
    const std::vector<std::string>& arguments) {
  ProxySettings settings;
  for (std::size_t at = 0; at < arguments.size(); ++at) {
    const std::string& option = arguments[at];
    if (at + 1 >= arguments.size()) {
      return "option without a value: " + option;
    }
    // Steps over the value, so the loop's own increment lands on the next option. A value is
    // therefore never read as an option, even when it begins with "--".
    const std::string& value = arguments[++at];
    if (option == "--listen") {
      const auto listen = hostAndPort(value, true);
      if (!listen || !isAddress(std::string(listen->host))) {
        return "--listen wants ADDRESS:PORT, not " + value;
      }
      settings.listenAddress = std::string(listen->host);
      settings.listenPort = listen->port;
    } else if (option == "--connect-to") {
      auto entry = ConnectOverride::parse(value);
      if (!entry) {
        return "--connect-to wants HOST:PORT=ADDRESS:PORT, not " + value;
      }
      settings.connectOverrides.push_back(std::move(*entry));
    } else if (option == "--max-connections" || option == "--max-connections-per-user" ||
               option == "--idle-timeout" || option == "--half-close-timeout" ||
               option == "--threads") {
      const auto number = positiveNumber(value);
      if (!number) {
        return option + " wants a positive number, not " + value;
      }
      if (option == "--threads") {
        settings.threads = *number;
      } else if (option == "--max-connections") {
        settings.maximumConnections = *number;
      } else if (option == "--max-connections-per-user") {
        settings.maximumConnectionsPerUser = *number;
      } else if (option == "--idle-timeout") {
        settings.idleTimeout = std::chrono::seconds(*number);
      } else {
        // Only --half-close-timeout is left here. An option added to the list above without a
        // branch of its own would end up setting this time-out.
        settings.halfCloseTimeout = std::chrono::seconds(*number);
      }
    } else {
      return "unknown option: " + option;
    }
  }
  return settings;
}

const std::string& ProxySettings::argumentsUsage() {
  static const std::string usage =
      "options: --listen ADDRESS:PORT        where the proxy listens (127.0.0.1:1080; loopback "
      "only)\n"
      "         --connect-to HOST:PORT=ADDRESS:PORT   connect there for HOST:PORT (repeatable)\n"
      "         --max-connections N        connections served at once (1024)\n"
      "         --max-connections-per-user N   of which one user's programs hold at most (256)\n"
      "         --idle-timeout SECONDS     a connection silent this long is closed (300)\n"
      "         --half-close-timeout SECONDS   so is one half closed and silent this long (60)\n"
      "         --threads N                threads serving them (one per processor)\n";
  return usage;
}

std::optional<ConnectOverride> ConnectOverride::parse(std::string_view text) {
  const auto equals = text.find('=');
  if (equals == std::string_view::npos) {
    return std::nullopt;
  }
  const auto from = hostAndPort(text.substr(0, equals));
  const auto to = hostAndPort(text.substr(equals + 1));
  if (!from || !to || from->host.empty() || !isAddress(std::string(to->host))) {
    return std::nullopt;
  }
  return ConnectOverride{std::string(from->host), from->port, std::string(to->host), to->port};
}

}  // namespace vantry
