#include "Platform/ProxyFlowSource/ConnectTarget.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace vantry {

namespace {

constexpr std::size_t maximumNameLength = 255;

// Printable ASCII without space: a NUL would end the name for the resolver, so the name judged
// and the host connected to would differ; other control bytes and spaces are never part of a
// host name that a client sends (international names travel as punycode).
bool isNameByte(char byte) { return byte > 0x20 && byte < 0x7f; }

}  // namespace

std::optional<ConnectTarget> ConnectTarget::fromHost(std::string_view host, std::uint16_t port) {
  if (host.empty() || host.size() > maximumNameLength ||
      !std::all_of(host.begin(), host.end(), isNameByte)) {
    return std::nullopt;
  }
  const std::string text(host);
  std::array<unsigned char, 16> address{};
  if (::inet_pton(AF_INET, text.c_str(), address.data()) == 1) {
    return ConnectTarget{Kind::ipv4, text, port};
  }
  if (::inet_pton(AF_INET6, text.c_str(), address.data()) == 1) {
    return ConnectTarget{Kind::ipv6, text, port};
  }
  return ConnectTarget{Kind::name, text, port};
}

std::optional<std::uint16_t> portNumber(std::string_view digits, bool zeroAllowed) {
  unsigned value = 0;
  if (digits.empty() || digits.size() > 5) {
    return std::nullopt;
  }
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || value > 65535 ||
      (value == 0 && !zeroAllowed)) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace vantry
