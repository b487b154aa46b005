#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "Platform/ContentFilter/FilterFlow.hpp"
#include "Platform/ContentFilter/FilterVerdicts.hpp"
#include "Platform/Log/Logger.hpp"
#include "VantryCore/FlowDecision.hpp"
#include "VantryCore/VantryState.hpp"
#include "VantryFilter/EncryptedDnsRules.hpp"

namespace vantry {

// Carries out the encrypted-DNS rules on the filter's flows while the lock is closed: it answers
// before the blocklist is asked, and reads the queries of DNS flows, which the blocklist always
// lets pass. Safe from any thread. Its table of DNS flows is sharded like the filter's, and
// while it is empty the outbound data of other flows costs one atomic read: every outbound chunk
// of every inspected flow asks it first.
class EncryptedDnsGuard {
 public:
  // `log` must outlive the guard.
  EncryptedDnsGuard(EncryptedDnsRules rules, const Logger& log)
      : rules_(std::move(rules)), log_(log) {}

  // The verdict on a new flow, or nothing when it is the blocklist's to judge.
  std::optional<NewFlowVerdict> newFlow(const FilterFlow& flow,
                                        std::optional<std::string_view> host, Transport transport,
                                        std::optional<std::uint16_t> remotePort,
                                        const VantryState& state);
  // The verdict on the outbound data of a DNS flow it reads; nothing for any other flow.
  std::optional<DataVerdict> outboundData(const FilterFlow& flow, std::uint64_t offset,
                                          std::span<const std::uint8_t> bytes,
                                          const VantryState& state);
  // Whether the ClientHello awaited by `inspected` names a refused endpoint.
  bool refusesHello(const FilterFlow& flow, const InspectedFlow& inspected, std::uint64_t offset,
                    std::span<const std::uint8_t> bytes, const VantryState& state) const;
  void forget(const FlowIdentifier& identifier);
  void forgetAll();

 private:
  void logRefusal(const FilterFlow& flow, std::string_view what) const;

  struct alignas(64) Shard {
    std::mutex mutex;
    std::unordered_map<FlowIdentifier, Transport> queryFlows;  // guarded by mutex
  };
  static constexpr std::size_t shardCount = 64;
  Shard& shardOf(const FlowIdentifier& identifier);

  const EncryptedDnsRules rules_;
  const Logger& log_;
  // On the heap, so that whatever holds the guard need not be aligned as a shard is.
  const std::unique_ptr<std::array<Shard, shardCount>> shards_ =
      std::make_unique<std::array<Shard, shardCount>>();
  std::atomic<std::size_t> queryFlowCount_ = 0;  // changed only under a shard's lock
};

}  // namespace vantry
