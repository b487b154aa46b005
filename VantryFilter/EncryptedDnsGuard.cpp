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
    std::lock_guard lock(mutex_);
    queryFlows_.insert_or_assign(flow.identifier, transport);
  }
  return NewFlowVerdict::filterData(false, 0, true, EncryptedDnsRules::queryPeekBytes);
}

std::optional<DataVerdict> EncryptedDnsGuard::outboundData(const FilterFlow& flow,
                                                           std::uint64_t offset,
                                                           std::span<const std::uint8_t> bytes,
                                                           const VantryState& state) {
  Transport transport;
  {
    std::lock_guard lock(mutex_);
    const auto entry = queryFlows_.find(flow.identifier);
    if (entry == queryFlows_.end()) {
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
  std::lock_guard lock(mutex_);
  queryFlows_.erase(identifier);
}

void EncryptedDnsGuard::forgetAll() {
  std::lock_guard lock(mutex_);
  queryFlows_.clear();
}

void EncryptedDnsGuard::logRefusal(const FilterFlow& flow, std::string_view what) const {
  log_.log(fmt::format("encrypted-dns refused flow={} {}", flow.identifier.uuidString(), what));
}

}  // namespace vantry
