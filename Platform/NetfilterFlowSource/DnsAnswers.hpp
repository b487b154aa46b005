#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vantry {

// An address that a DNS answer gave for the name a program asked for.
struct DnsAddress {
  std::string name;                        // the question's name, lower case, without the final dot
  int family = 0;                          // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> address{};  // IPv4 addresses use the first four bytes
  std::uint32_t ttl = 0;                   // seconds

  bool operator==(const DnsAddress&) const = default;
};

// The A and AAAA records of a DNS response with one question, however they are reached (through
// aliases, say), and the address hints of its SVCB and HTTPS records; nothing for a query, an
// error answer, or a message that does not read whole.
std::vector<DnsAddress> readDnsAnswers(std::span<const std::uint8_t> message);

}  // namespace vantry
