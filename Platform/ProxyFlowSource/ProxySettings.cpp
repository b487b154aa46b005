#include "Platform/ProxyFlowSource/ProxySettings.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>

namespace vantry {

namespace {

struct HostAndPort {
  std::string_view host;
  std::uint16_t port;
};

std::optional<HostAndPort> hostAndPort(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return std::nullopt;
  }
  unsigned port = 0;
  const auto digits = text.substr(colon + 1);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
      port == 0 || port > 65535) {
    return std::nullopt;
  }
  auto host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return HostAndPort{host, static_cast<std::uint16_t>(port)};
}

bool isAddress(const std::string& text) {
  std::array<unsigned char, 16> address{};
  return ::inet_pton(AF_INET, text.c_str(), address.data()) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), address.data()) == 1;
}

}  // namespace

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
