/*
 * Limits clients by a capped connection count and two token buckets per key; a successful admit is
 * paired with one release, and time is passed in by the caller, so the buckets refill only when
 * they are used or swept.
 */
#include "tools/relay/AddressLimits.hpp"

#include <algorithm>
#include <cmath>

namespace vantry {

std::string AddressLimits::key(const QHostAddress& address) {
  bool isIPv4 = false;
  const quint32 ipv4 = address.toIPv4Address(&isIPv4);
  if (isIPv4) {
    return QHostAddress(ipv4).toString().toStdString();
  }
  Q_IPV6ADDR bytes = address.toIPv6Address();
  // Clearing the last eight bytes gives one key to a whole /64: 2001:db8:1:2:3:4:5:6 becomes
  // 2001:db8:1:2::/64.
  std::fill(std::begin(bytes.c) + 8, std::end(bytes.c), 0);
  return QHostAddress(bytes).toString().toStdString() + "/64";
}

void AddressLimits::Bucket::refill(const Rate& rate, Clock::time_point now) {
  const std::chrono::duration<double> elapsed = now - updated;
  tokens = std::min(rate.burst, tokens + elapsed.count() * rate.perSecond);
  updated = now;
}

std::optional<std::chrono::seconds> AddressLimits::Bucket::take(const Rate& rate,
                                                                Clock::time_point now) {
  refill(rate, now);
  if (tokens >= 1) {
    tokens -= 1;
    return std::nullopt;
  }
  // Rounded up, so a client that waits this long finds a token: with 0.5 tokens and 0.2 per
  // second, 2.5 seconds become 3. The rate must be above zero.
  const double wait = (1 - tokens) / rate.perSecond;
  return std::chrono::seconds(std::max<long long>(1, std::llround(std::ceil(wait))));
}

AddressLimits::Address& AddressLimits::find(const std::string& address, Clock::time_point now) {
  // A new entry starts with full buckets, which is why forgetIdle can drop a full one without
  // changing what its client may do.
  return addresses_
      .try_emplace(address, Address{0, Bucket{options_.connectionRate.burst, now},
                                    Bucket{options_.requestRate.burst, now}})
      .first->second;
}

bool AddressLimits::admit(const std::string& address, Clock::time_point now) {
  Address& entry = find(address, now);
  // The cap is tested first, so a client already at it spends no token. A value from take means
  // refusal.
  if (entry.connections >= options_.connections ||
      entry.connectionTokens.take(options_.connectionRate, now)) {
    return false;
  }
  ++entry.connections;
  return true;
}

void AddressLimits::release(const std::string& address) {
  const auto found = addresses_.find(address);
  if (found != addresses_.end() && found->second.connections > 0) {
    --found->second.connections;
  }
}

std::optional<std::chrono::seconds> AddressLimits::takeRequest(const std::string& address,
                                                               Clock::time_point now) {
  return find(address, now).requestTokens.take(options_.requestRate, now);
}

void AddressLimits::forgetIdle(Clock::time_point now) {
  for (auto it = addresses_.begin(); it != addresses_.end();) {
    Address& entry = it->second;
    // The stored token counts date from the last use, so they are brought up to now before being
    // compared.
    entry.connectionTokens.refill(options_.connectionRate, now);
    entry.requestTokens.refill(options_.requestRate, now);
    const bool idle = entry.connections == 0 &&
                      entry.connectionTokens.tokens >= options_.connectionRate.burst &&
                      entry.requestTokens.tokens >= options_.requestRate.burst;
    it = idle ? addresses_.erase(it) : std::next(it);
  }
}

}  // namespace vantry
