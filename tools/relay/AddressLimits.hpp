#pragma once

#include <QHostAddress>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

namespace vantry {

// How many connections each client address holds, and how fast it opens connections and sends
// requests: a count with a cap, and for each rate a token bucket that refills steadily up to a
// burst. An address that holds no connection and has full buckets is forgotten, so the table
// only grows with live clients.
class AddressLimits {
 public:
  using Clock = std::chrono::steady_clock;
  struct Rate {
    double perSecond;
    double burst;
  };
  struct Options {
    std::size_t connections;
    Rate connectionRate;
    Rate requestRate;
  };

  explicit AddressLimits(Options options) : options_(options) {}

  // An IPv4 address (also one mapped into IPv6) stands for itself; an IPv6 address for its /64,
  // the block one subscriber is given.
  static std::string key(const QHostAddress& address);

  // False when the address already holds its share of connections or opens them too fast;
  // otherwise the connection counts until it is released.
  [[nodiscard]] bool admit(const std::string& address, Clock::time_point now);
  void release(const std::string& address);

  // Takes one request from the address's bucket; when it is empty, how long until the next one
  // is allowed, in whole seconds.
  [[nodiscard]] std::optional<std::chrono::seconds> takeRequest(const std::string& address,
                                                                Clock::time_point now);

  void forgetIdle(Clock::time_point now);
  std::size_t size() const { return addresses_.size(); }

 private:
  struct Bucket {
    double tokens;
    Clock::time_point updated;

    void refill(const Rate& rate, Clock::time_point now);
    // Takes a token; when there is none, how long until there is.
    std::optional<std::chrono::seconds> take(const Rate& rate, Clock::time_point now);
  };
  struct Address {
    std::size_t connections = 0;
    Bucket connectionTokens;
    Bucket requestTokens;
  };
  Address& find(const std::string& address, Clock::time_point now);

  Options options_;
  std::unordered_map<std::string, Address> addresses_;
};

}  // namespace vantry
