#include "VantryFilter/EncryptedDnsGuard.hpp"

#include <fmt/format.h>

namespace vantry {

std::optional<NewFlowVerdict> EncryptedDnsGuard::newFlow(const FilterFlow& flow,
                                                         std::optional<std::string_view> host,
                                                         Transport transport,
                                                         std::optional<std::uint16_t> remotePort,
                                                         const VantryState& state) {
  if (!state.lock().isLocked()) {
    return std::nullopt;
  }
  switch (rules_.newFlow(host, transport, remotePort)) {
    case EncryptedDnsRules::NewFlow::asUsual:
      return std::nullopt;
    case EncryptedDnsRules::NewFlow::refuseEncryptedDns:
      logRefusal(flow, fmt::format("reason=dns-over-tls port={}", *remotePort));
      return NewFlowVerdict::drop();
    case EncryptedDnsRules::NewFlow::refuseName:
      logRefusal(flow, fmt::format("reason=dns-over-https name={} from=host", *host));
      return NewFlowVerdict::drop();
    case EncryptedDnsRules::NewFlow::readQueries:
      break;
  }
  {
    Shard& shard = shardOf(flow.identifier);
    std::lock_guard lock(shard.mutex);
    if (shard.queryFlows.insert_or_assign(flow.identifier, transport).second) {
      queryFlowCount_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  return NewFlowVerdict::filterData(false, 0, true, EncryptedDnsRules::queryPeekBytes);
}

std::optional<DataVerdict> EncryptedDnsGuard::outboundData(const FilterFlow& flow,
                                                           std::uint64_t offset,
                                                           std::span<const std::uint8_t> bytes,
                                                           const VantryState& state) {
  if (queryFlowCount_.load(std::memory_order_relaxed) == 0) {
    return std::nullopt;
  }
  Transport transport;
  {
    Shard& shard = shardOf(flow.identifier);
    std::lock_guard lock(shard.mutex);
    const auto entry = shard.queryFlows.find(flow.identifier);
    if (entry == shard.queryFlows.end()) {
      return std::nullopt;
    }
    transport = entry->second;
  }
  // Unlocked meanwhile: the flow is left alone from now on.
  const DataVerdict verdict = state.lock().isLocked()
                                  ? EncryptedDnsRules::query(transport, offset, bytes)
                                  : DataVerdict::allow();
  if (!std::holds_alternative<DataVerdict::PassAndPeek>(verdict.value)) {
    forget(flow.identifier);
  }
  if (std::holds_alternative<DataVerdict::Drop>(verdict.value)) {
    logRefusal(flow, "reason=canary from=dns-query");
  }
  return verdict;
}

bool EncryptedDnsGuard::refusesHello(const FilterFlow& flow, const InspectedFlow& inspected,
                                     std::uint64_t offset, std::span<const std::uint8_t> bytes,
                                     const VantryState& state) const {
  if (!state.lock().isLocked() || offset != 0 ||
      !std::holds_alternative<InspectedFlow::AwaitingHello>(inspected.value)) {
    return false;
  }
  const auto parse = serverName(bytes);
  const auto* found = std::get_if<ClientHelloParse::ServerName>(&parse.value);
  if (!found || !rules_.refusesName(found->name)) {
    return false;
  }
  logRefusal(flow, fmt::format("reason=dns-over-https name={} from=sni", found->name));
  return true;
}

void EncryptedDnsGuard::forget(const FlowIdentifier& identifier) {
  if (queryFlowCount_.load(std::memory_order_relaxed) == 0) {
    return;
  }
  Shard& shard = shardOf(identifier);
  std::lock_guard lock(shard.mutex);
  queryFlowCount_.fetch_sub(shard.queryFlows.erase(identifier), std::memory_order_relaxed);
}

void EncryptedDnsGuard::forgetAll() {
  for (auto& shard : *shards_) {
    std::lock_guard lock(shard.mutex);
    queryFlowCount_.fetch_sub(shard.queryFlows.size(), std::memory_order_relaxed);
    shard.queryFlows.clear();
  }
}

EncryptedDnsGuard::Shard& EncryptedDnsGuard::shardOf(const FlowIdentifier& identifier) {
  return (*shards_)[std::hash<FlowIdentifier>{}(identifier) % shardCount];
}

void EncryptedDnsGuard::logRefusal(const FilterFlow& flow, std::string_view what) const {
  log_.log(fmt::format("encrypted-dns refused flow={} {}", flow.identifier.uuidString(), what));
}

}  // namespace vantry
