#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/NetfilterFlowSource/DnsAnswers.hpp"
#include "Platform/NetfilterFlowSource/RecentFlowTable.hpp"

namespace vantry {

// Which name the machine last asked for and was answered with an address, for as long as the
// answer lives (at least `minimumLife`, since programs keep answers a while; at most a day), for
// at most `capacity` addresses: a flood of answers pushes out the oldest, never grows the table.
// Safe from any thread: the answers are learned on one, the flows that use them judged on others.
class DnsNames {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds minimumLife{60};
  static constexpr std::chrono::seconds maximumLife{86400};

  explicit DnsNames(std::size_t capacity);

  void learn(const std::vector<DnsAddress>& answers, Clock::time_point now);
  std::optional<std::string> nameOf(int family, const std::array<std::uint8_t, 16>& address,
                                    Clock::time_point now);

 private:
  using Key = std::pair<int, std::array<std::uint8_t, 16>>;
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept {
      std::size_t value = static_cast<std::size_t>(key.first);
      for (auto byte : key.second) {
        value = value * 131 + byte;
      }
      return value;
    }
  };
  struct Named {
    std::string name;
    Clock::time_point expiry;
  };

  std::mutex mutex_;                            // a look-up refreshes its entry too
  RecentFlowTable<Key, Named, KeyHash> names_;  // guarded by mutex_
};

}  // namespace vantry
