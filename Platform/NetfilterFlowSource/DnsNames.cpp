/*
 * Maps an address to the name a DNS answer gave for it, until that answer's own lifetime ends.
 */
#include "Platform/NetfilterFlowSource/DnsNames.hpp"

#include <algorithm>

namespace vantry {

DnsNames::DnsNames(std::size_t capacity)
    : names_(capacity, maximumLife, [](const Key&, Named&) {}) {}

void DnsNames::learn(const std::vector<DnsAddress>& answers, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  for (const auto& answer : answers) {
    // A TTL of 5 seconds is raised to 60, 300 stays 300, and 100000 is cut to 86400.
    const auto life = std::clamp<std::chrono::seconds>(std::chrono::seconds(answer.ttl),
                                                       minimumLife, maximumLife);
    names_.insert({answer.family, answer.address}, Named{answer.name, now + life}, now);
  }
}

std::optional<std::string> DnsNames::nameOf(int family, const std::array<std::uint8_t, 16>& address,
                                            Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const Named* named = names_.find({family, address}, now);
  // The entry can outlast its own expiry in the table, so it is checked here.
  if (!named || named->expiry <= now) {
    return std::nullopt;
  }
  return named->name;
}

}  // namespace vantry
