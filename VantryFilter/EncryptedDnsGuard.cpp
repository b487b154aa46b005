/*
 * Turns the encrypted-DNS rules into verdicts and remembers, by flow identifier, the flows it has
 * to see again. A new flow is handed back to the caller with nullopt, dropped, or entered in the
 * sharded table; later outbound chunks look up that entry and are judged against the lock as it
 * stands then. The table holds two kinds of entry: DNS flows whose queries are read, and encrypted
 * DNS let through while unlocked. A name found in a flow's data leads to the same table through
 * serverNameVerdict.
 */
#include "VantryFilter/EncryptedDnsGuard.hpp"

#include <fmt/format.h>

namespace vantry {

std::optional<NewFlowVerdict> EncryptedDnsGuard::newFlow(const FilterFlow& flow,
                                                         std::optional<std::string_view> host,
                                                         Transport transport,
                                                         std::optional<std::uint16_t> remotePort,
                                                         const VantryState& state) {
  const bool locked = state.lock().isLocked();
  std::string refusal;
  // The rules sort by name, transport and port and know nothing of the lock, so the lock is
  // weighed here.
  switch (rules_.newFlow(host, transport, remotePort)) {
    case EncryptedDnsRules::NewFlow::asUsual:
      return std::nullopt;
    case EncryptedDnsRules::NewFlow::refuseEncryptedDns:
      // The port is present: an empty one does not compare equal to 853, so it cannot lead here.
      // Likewise refuseName is returned only with a host.
      refusal = fmt::format("reason=dns-over-tls port={}", *remotePort);
      break;
    case EncryptedDnsRules::NewFlow::refuseName:
      refusal = fmt::format("reason=dns-over-https name={} from=host", *host);
      break;
    case EncryptedDnsRules::NewFlow::readQueries:
      if (!locked) {
        return std::nullopt;
      }
      // The refusal text stays empty, since outboundData supplies it once a query is judged.
      follow(flow.identifier, {true, transport, {}});
      // Over TCP the length comes first. For a 40-byte query the first look shows 2 bytes, and
      // EncryptedDnsRules::query then asks for 42 while passing none.
      return NewFlowVerdict::filterData(false, 0, true,
                                        transport == Transport::tcp
                                            ? EncryptedDnsRules::queryLengthBytes
                                            : EncryptedDnsRules::queryPeekBytes);
  }
  if (locked) {
    logRefusal(flow, refusal);
    return NewFlowVerdict::drop();
  }
  // The text is kept with the entry, so that a drop after the lock closes logs the same reason as
  // a refusal at once.
  follow(flow.identifier, {false, transport, std::move(refusal)});
  return NewFlowVerdict::filterData(false, 0, true, InspectedFlow::newFlowPeekBytes);
}

std::optional<DataVerdict> EncryptedDnsGuard::outboundData(const FilterFlow& flow,
                                                           std::uint64_t offset,
                                                           std::span<const std::uint8_t> bytes,
                                                           const VantryState& state) {
  if (followedCount_.load(std::memory_order_relaxed) == 0) {
    return std::nullopt;
  }
  Followed followed;
  {
    Shard& shard = shardOf(flow.identifier);
    std::lock_guard lock(shard.mutex);
    const auto entry = shard.followed.find(flow.identifier);
    if (entry == shard.followed.end()) {
      return std::nullopt;
    }
    // Copied out, so that parsing and logging run without the shard's mutex.
    followed = entry->second;
  }
  const bool locked = state.lock().isLocked();
  DataVerdict verdict = DataVerdict::allow();
  if (followed.readsQueries) {
    // Unlocked meanwhile: the flow is left alone from now on.
    if (locked) {
      verdict = EncryptedDnsRules::query(followed.transport, offset, bytes);
    }
    // Set on the local copy, and logged only if the query's verdict is a drop.
    followed.refusal = "reason=canary from=dns-query";
  } else if (locked) {
    verdict = DataVerdict::drop();
  } else {
    verdict = DataVerdict::passAndPeek(static_cast<std::int64_t>(bytes.size()),
                                       InspectedFlow::watchPeekBytes);
  }
  // Only a flow that will be looked at again keeps its entry; allow and drop both end the
  // following.
  if (!std::holds_alternative<DataVerdict::PassAndPeek>(verdict.value)) {
    forget(flow.identifier);
  }
  if (std::holds_alternative<DataVerdict::Drop>(verdict.value)) {
    logRefusal(flow, followed.refusal);
  }
  return verdict;
}

std::optional<DataVerdict> EncryptedDnsGuard::helloVerdict(const FilterFlow& flow,
                                                           const InspectedFlow& inspected,
                                                           std::uint64_t offset,
                                                           std::span<const std::uint8_t> bytes,
                                                           const VantryState& state) {
  const auto* awaiting = std::get_if<InspectedFlow::AwaitingHello>(&inspected.value);
  if (offset != 0 || !awaiting) {
    return std::nullopt;
  }
  // Read on from where the flow's last look stopped, as the flow's own judgement does.
  ClientHelloProgress progress = awaiting->progress;
  // Parses with a copy of the progress, so if nothing is refused the flow's own step starts from
  // the same place.
  const auto parse = serverName(bytes, progress);
  const auto* found = std::get_if<ClientHelloParse::ServerName>(&parse.value);
  if (!found) {
    return std::nullopt;
  }
  return serverNameVerdict(flow, found->name, Transport::tcp, bytes.size(), state);
}

std::optional<DataVerdict> EncryptedDnsGuard::serverNameVerdict(const FilterFlow& flow,
                                                                std::string_view name,
                                                                Transport transport,
                                                                std::size_t passBytes,
                                                                const VantryState& state) {
  if (!rules_.refusesName(name)) {
    return std::nullopt;
  }
  auto refusal = fmt::format("reason=dns-over-https name={} from=sni", name);
  if (state.lock().isLocked()) {
    logRefusal(flow, refusal);
    return DataVerdict::drop();
  }
  follow(flow.identifier, {false, transport, std::move(refusal)});
  return DataVerdict::passAndPeek(static_cast<std::int64_t>(passBytes),
                                  InspectedFlow::watchPeekBytes);
}

void EncryptedDnsGuard::follow(const FlowIdentifier& identifier, Followed followed) {
  Shard& shard = shardOf(identifier);
  std::lock_guard lock(shard.mutex);
  // Replacing an entry must not raise the count: following one flow twice leaves it at 1.
  if (shard.followed.insert_or_assign(identifier, std::move(followed)).second) {
    followedCount_.fetch_add(1, std::memory_order_relaxed);
  }
}

void EncryptedDnsGuard::forget(const FlowIdentifier& identifier) {
  if (followedCount_.load(std::memory_order_relaxed) == 0) {
    return;
  }
  Shard& shard = shardOf(identifier);
  std::lock_guard lock(shard.mutex);
  // erase returns 0 or 1, so an unknown flow leaves the count as it was.
  followedCount_.fetch_sub(shard.followed.erase(identifier), std::memory_order_relaxed);
}

void EncryptedDnsGuard::forgetAll() {
  for (auto& shard : *shards_) {
    std::lock_guard lock(shard.mutex);
    // Subtracts what this shard held instead of storing zero, which would lose a flow that another
    // thread adds to a different shard meanwhile.
    followedCount_.fetch_sub(shard.followed.size(), std::memory_order_relaxed);
    shard.followed.clear();
  }
}

EncryptedDnsGuard::Shard& EncryptedDnsGuard::shardOf(const FlowIdentifier& identifier) {
  return (*shards_)[std::hash<FlowIdentifier>{}(identifier) % shardCount];
}

void EncryptedDnsGuard::logRefusal(const FilterFlow& flow, std::string_view what) const {
  log_.log(fmt::format("encrypted-dns refused flow={} {}", flow.identifier.uuidString(), what));
}

}  // namespace vantry
