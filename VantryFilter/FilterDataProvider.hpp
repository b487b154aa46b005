#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "Platform/ContentFilter/FilterProvider.hpp"
#include "Platform/Log/Logger.hpp"
#include "VantryCore/FlowDecision.hpp"
#include "VantryFilter/EncryptedDnsGuard.hpp"
#include "VantryFilter/EncryptedDnsRules.hpp"
#include "VantryFilter/FlowProcess.hpp"
#include "VantryFilter/Policy.hpp"

namespace vantry {

// The filter: judges every new flow and the outbound data of the flows it inspects against the
// state the application stored in the filter's configuration. The encrypted-DNS guard answers
// first, for the flows that would hide names from it (EncryptedDnsGuard).
//
// What its flow sources may rely on for outbound data. A verdict that passes nothing and asks to
// see more bytes from offset 0 means a ClientHello not yet whole: no server answers one, so a
// source may forward those bytes to the server meanwhile, keeping a copy to show, provided the
// bytes that complete the look wait for its verdict (the netfilter source does so; the proxy
// holds them). A look a source ends before a verdict (the client's end, a time or memory bound)
// ends in handleOutboundDataComplete, which refuses a flow still awaiting its hello while locked,
// and otherwise lets it go. A watched flow's verdicts pass every byte shown.
//
// Two locks, never nested and never held while a flow is judged, a process is looked up or a
// line is logged: the policy's, around copying or replacing the state, and the table's, around
// reading or writing a flow's entry. The table's lock is one per shard of flows, so that the
// flows of many threads seldom wait on each other. A third, the state listener's, is held only to
// replace the listener or call it.
class FilterDataProvider final : public FilterProvider {
 public:
  static constexpr const char* subsystem = "com.korvane.vantrykey";

  // The services must outlive the provider.
  explicit FilterDataProvider(ProcessServices services,
                              std::shared_ptr<LogSink> logSink = systemLogSink(),
                              EncryptedDnsRules encryptedDns = {});

  void startFilter(StartCompletion completionHandler) override;
  void stopFilter(FilterStopReason reason, StopCompletion completionHandler) override;

  // The state in force now.
  VantryState state() const { return policy_->state(); }

  // `changed` runs on the configuration's thread after each replacement of the state, until it
  // is replaced; once this returns, the earlier one no longer runs. Empty ends the calls.
  void onStateChange(std::function<void()> changed);

  NewFlowVerdict handleNewFlow(const FilterFlow& flow) override;
  DataVerdict handleOutboundData(const FilterFlow& flow, std::uint64_t readBytesStartOffset,
                                 std::span<const std::uint8_t> readBytes) override;
  DataVerdict handleOutboundDataComplete(const FilterFlow& flow) override;
  DataVerdict handleInboundData(const FilterFlow& flow, std::uint64_t readBytesStartOffset,
                                std::span<const std::uint8_t> readBytes) override;
  DataVerdict handleInboundDataComplete(const FilterFlow& flow) override;

 private:
  // Reads the provider's configuration into the policy and logs what it found.
  static void reload(const FilterProvider& provider, Policy& policy,
                     std::atomic<bool>& hasReadState, const Logger& stateLog);

  // The verdict on the next datagram of a QUIC flow whose Initials are read; nothing for a flow
  // that awaits none.
  std::optional<DataVerdict> datagram(const FilterFlow& flow, std::span<const std::uint8_t> bytes,
                                      const VantryState& state);
  FlowOutcome decide(Enforcement enforcement, const FlowSubject& subject, const FilterFlow& flow,
                     const VantryState& state) const;
  // The verdict on outbound data that an enforcement decides; nothing for a flow kept watched.
  std::optional<DataVerdict> decidedData(const FlowStep::Enforce& enforce, const FilterFlow& flow,
                                         const VantryState& state) const;
  void logWatch(const FilterFlow& flow, const FlowSubject& subject) const;

  struct alignas(64) FlowShard {  // a cache line of its own: shards are locked apart
    std::mutex mutex;
    std::unordered_map<FlowIdentifier, InspectedFlow> flows;  // guarded by mutex
  };
  // Enough that the flows of eight busy threads seldom share a shard: a shared shard's lock
  // moves between their cores on every call, and a thread that finds it taken sleeps.
  static constexpr std::size_t flowShardCount = 4096;
  FlowShard& shardOf(const FlowIdentifier& identifier);

  const std::shared_ptr<Policy> policy_;
  // Whether a reload has read a state (stored, or none stored) into the policy, in this or an
  // earlier start: from then on a corrupt record keeps the state in force.
  const std::shared_ptr<std::atomic<bool>> hasReadState_ =
      std::make_shared<std::atomic<bool>>(false);

  struct StateListener {
    std::mutex mutex;
    std::function<void()> changed;  // guarded by mutex
  };
  const std::shared_ptr<StateListener> stateListener_ = std::make_shared<StateListener>();

  // Half a megabyte, so on the heap rather than wherever the provider lives.
  const std::unique_ptr<std::array<FlowShard, flowShardCount>> flowShards_ =
      std::make_unique<std::array<FlowShard, flowShardCount>>();

  std::mutex observationMutex_;
  std::optional<Observation> configurationObservation_;  // guarded by observationMutex_

  const ProcessServices services_;
  const Logger flowLog_;
  const std::shared_ptr<const Logger> stateLog_;
  EncryptedDnsGuard encryptedDns_;  // logs to flowLog_
};

}  // namespace vantry
