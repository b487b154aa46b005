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

// The A and AAAA records of a DNS response with one question, and the address hints of its SVCB
// and HTTPS records, owned by the question's name or by an alias reached from it along the
// answer's CNAME records (in any order, at most 8 aliases); records of any other owner are
// passed over. Nothing for a query, an error answer, a message that does not read whole, or an
// alias chain that loops, forks or runs too long.
std::vector<DnsAddress> readDnsAnswers(std::span<const std::uint8_t> message);

}  // namespace vantry
