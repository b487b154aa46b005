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
  std::fill(std::begin(bytes.c) + 8, std::end(bytes.c), 0);
  return QHostAddress(bytes).toString().toStdString() + "/64";
}

AddressLimits::Address& AddressLimits::find(const std::string& address, Clock::time_point now) {
  const auto [it, added] = addresses_.try_emplace(address, Address{0, options_.burst, now});
  return it->second;
}

void AddressLimits::refill(Address& entry, Clock::time_point now) const {
  const std::chrono::duration<double> elapsed = now - entry.updated;
  entry.tokens =
      std::min(options_.burst, entry.tokens + elapsed.count() * options_.requestsPerSecond);
  entry.updated = now;
}

bool AddressLimits::admit(const std::string& address, Clock::time_point now) {
  Address& entry = find(address, now);
  if (entry.connections >= options_.connections) {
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
  Address& entry = find(address, now);
  refill(entry, now);
  if (entry.tokens >= 1) {
    entry.tokens -= 1;
    return std::nullopt;
  }
  const double wait = (1 - entry.tokens) / options_.requestsPerSecond;
  return std::chrono::seconds(std::max<long long>(1, std::llround(std::ceil(wait))));
}

void AddressLimits::forgetIdle(Clock::time_point now) {
  for (auto it = addresses_.begin(); it != addresses_.end();) {
    refill(it->second, now);
    const bool idle = it->second.connections == 0 && it->second.tokens >= options_.burst;
    it = idle ? addresses_.erase(it) : std::next(it);
  }
}

}  // namespace vantry
