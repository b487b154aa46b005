#include "VantryCore/ConnectTarget.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <utility>

namespace vantry {

namespace {

constexpr std::size_t maximumNameLength = 255;

// Printable ASCII without space: a NUL would end the name for the resolver, so the name judged
// and the host connected to would differ; other control bytes and spaces are never part of a
// host name that a client sends (international names travel as punycode).
bool isNameByte(char byte) { return byte > 0x20 && byte < 0x7f; }

// The address that the text stands for, in its usual form, if the resolver reads it as one.
std::optional<ConnectTarget> numericAddress(const std::string& text, std::uint16_t port) {
  // The resolver's own reading of numbers: whatever it takes for an address is one, in every
  // form it accepts ("2130706433", "127.1", "0x7f.0.0.1", "::1%1"), and is never looked up.
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0) {
    return std::nullopt;
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  std::array<char, INET6_ADDRSTRLEN> written{};
  if (found->ai_family == AF_INET) {
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    ::inet_ntop(AF_INET, &ipv4->sin_addr, written.data(), written.size());
    return ConnectTarget{ConnectTarget::Kind::ipv4, written.data(), port};
  }
  if (found->ai_family == AF_INET6) {
    const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(found->ai_addr);
    ::inet_ntop(AF_INET6, &ipv6->sin6_addr, written.data(), written.size());
    std::string address = written.data();
    if (ipv6->sin6_scope_id != 0) {
      address += "%" + std::to_string(ipv6->sin6_scope_id);
    }
    return ConnectTarget{ConnectTarget::Kind::ipv6, std::move(address), port};
  }
  return std::nullopt;
}

}  // namespace

std::optional<ConnectTarget> ConnectTarget::fromHost(std::string_view host, std::uint16_t port) {
  if (host.empty() || host.size() > maximumNameLength ||
      !std::all_of(host.begin(), host.end(), isNameByte)) {
    return std::nullopt;
  }
  std::string text(host);
  if (auto address = numericAddress(text, port)) {
    return address;
  }
  return ConnectTarget{Kind::name, std::move(text), port};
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
