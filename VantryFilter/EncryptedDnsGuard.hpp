#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Platform/ContentFilter/FilterFlow.hpp"
#include "Platform/ContentFilter/FilterVerdicts.hpp"
#include "Platform/Log/Logger.hpp"
#include "VantryCore/FlowDecision.hpp"
#include "VantryCore/VantryState.hpp"
#include "VantryFilter/EncryptedDnsRules.hpp"

namespace vantry {

// Carries out the encrypted-DNS rules on the filter's flows: it answers before the blocklist is
// asked. While locked it refuses encrypted DNS and reads the queries of DNS flows, which the
// blocklist always lets pass; while unlocked it lets encrypted DNS pass but follows it, so that
// locking cuts a resolver's connection opened before, as it cuts a watched site's.
//
// Safe from any thread. Its table of the flows it follows is sharded like the filter's, and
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
  // The verdict on the outbound data of a flow it follows; nothing for any other flow.
  std::optional<DataVerdict> outboundData(const FilterFlow& flow, std::uint64_t offset,
                                          std::span<const std::uint8_t> bytes,
                                          const VantryState& state);
  // The verdict on the ClientHello that `inspected` awaits when it names a DNS-over-HTTPS
  // endpoint (from then on the guard follows the flow); nothing otherwise.
  std::optional<DataVerdict> helloVerdict(const FilterFlow& flow, const InspectedFlow& inspected,
                                          std::uint64_t offset, std::span<const std::uint8_t> bytes,
                                          const VantryState& state);
  // The same for a server name read otherwise (out of a QUIC Initial), with the bytes to pass of
  // the data that carried it while the guard follows the flow.
  std::optional<DataVerdict> serverNameVerdict(const FilterFlow& flow, std::string_view name,
                                               Transport transport, std::size_t passBytes,
                                               const VantryState& state);
  void forget(const FlowIdentifier& identifier);
  void forgetAll();

 private:
  struct Followed {
    bool readsQueries = false;  // else encrypted DNS, refused once locked
    Transport transport = Transport::other;
    std::string refusal;  // what the refusal's log line says of it
  };
  struct alignas(64) Shard {
    std::mutex mutex;
    std::unordered_map<FlowIdentifier, Followed> followed;  // guarded by mutex
  };
  static constexpr std::size_t shardCount = 64;

  Shard& shardOf(const FlowIdentifier& identifier);
  void follow(const FlowIdentifier& identifier, Followed followed);
  void logRefusal(const FilterFlow& flow, std::string_view what) const;

  const EncryptedDnsRules rules_;
  const Logger& log_;
  // On the heap, so that whatever holds the guard need not be aligned as a shard is.
  const std::unique_ptr<std::array<Shard, shardCount>> shards_ =
      std::make_unique<std::array<Shard, shardCount>>();
  std::atomic<std::size_t> followedCount_ = 0;  // changed only under a shard's lock
};

}  // namespace vantry
