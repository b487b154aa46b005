/*
 * Turns the difference between two stored configurations into at most one JSON request. It first
 * checks whether each side has a provider configuration, then compares the states read from their
 * vendor configurations along with the enabled flag. A state difference must reduce to a single
 * edit, which is encoded and, for an unlock, joined by a matching proof if there is one. Nothing
 * is sent or remembered here: the caller sends the request and moves its own base forward.
 */
#include "Platform/ContentFilter/ServiceSaveRequest.hpp"

#include <algorithm>
#include <iterator>

#include "Platform/ContentFilter/StoreWire.hpp"
#include "VantryCore/StateRecord.hpp"

namespace vantry {

namespace {

const FilterError moreThanOneChange{
    "The store service takes one change per save, and this save makes several."};

VantryState stateOf(const FilterProviderConfiguration& configuration) {
  return StateRecord::read(configuration.vendorConfiguration).state();
}

// The sizes must differ by one and so must the contents: {a, b} to {a, b, c} gives an add of c,
// but {a, b} to {a, c, d} leaves both c and d in the difference and gives none.
std::optional<Edit> blocklistEdit(const Blocklist& before, const Blocklist& after) {
  const bool adds = after.size() == before.size() + 1;
  if (!adds && before.size() != after.size() + 1) {
    return std::nullopt;
  }
  // `std::set_difference` needs both ranges in sorted order.
  const auto larger = (adds ? after : before).sorted();
  const auto smaller = (adds ? before : after).sorted();
  std::vector<Domain> difference;
  std::set_difference(larger.begin(), larger.end(), smaller.begin(), smaller.end(),
                      std::back_inserter(difference));
  if (difference.size() != 1) {
    return std::nullopt;
  }
  return adds ? Edit::add(difference.front()) : Edit::remove(difference.front());
}

// Only a switch between locked and unlocked becomes an edit. Two locked states that differ, for
// example in their challenge, give none.
std::optional<Edit> lockEdit(const Lock& before, const Lock& after) {
  if (!before.isLocked() && after.isLocked() && after.challenge()) {
    return Edit::lock(*after.since(), *after.challenge());
  }
  if (before.isLocked() && !after.isLocked() && after.challenge()) {
    return Edit::unlock(before.challenge().value_or(*after.challenge()), *after.challenge());
  }
  return std::nullopt;
}

// The proof of a verified unlock or unpair over the challenge the state holds; where it holds
// none (the fail-closed state), the latest one.
std::optional<SignedChange> proofFor(const Lock& before, const std::deque<SignedChange>& proofs) {
  // Walks from the back, so the newest of several matching proofs is taken.
  for (auto proof = proofs.rbegin(); proof != proofs.rend(); ++proof) {
    if (proof->action != ChangeSignature::Action::lock &&
        (!before.challenge() || *before.challenge() == proof->challenge)) {
      return *proof;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Edit> editBetween(const VantryState& before, const VantryState& after) {
  const bool lockChanged = before.lock() != after.lock();
  const bool listChanged = before.blocklist() != after.blocklist();
  const bool agentsChanged = before.blocksAgents() != after.blocksAgents();
  // Each flag counts as 0 or 1, so equal states give none just as two changes at once do.
  if (lockChanged + listChanged + agentsChanged != 1) {
    return std::nullopt;
  }
  if (lockChanged) {
    return lockEdit(before.lock(), after.lock());
  }
  if (listChanged) {
    return blocklistEdit(before.blocklist(), after.blocklist());
  }
  return Edit::setBlocksAgents(after.blocksAgents());
}

std::variant<std::optional<nlohmann::json>, FilterError> serviceSaveRequest(
    const StoredFilterConfiguration& loaded, const StoredFilterConfiguration& saved,
    const std::deque<SignedChange>& proofs) {
  if (!loaded.providerConfiguration) {
    if (!saved.providerConfiguration) {
      return std::nullopt;
    }
    const auto& configuration = *saved.providerConfiguration;
    return nlohmann::json{{"request", "setUp"},
                          {"description", saved.localizedDescription},
                          {"enabled", saved.isEnabled},
                          {"filterSockets", configuration.filterSockets},
                          {"filterPackets", configuration.filterPackets},
                          {"bundle", configuration.filterDataProviderBundleIdentifier}};
  }
  if (!saved.providerConfiguration) {
    return FilterError{"The store service keeps the filter's configuration; it cannot be removed."};
  }
  const auto before = stateOf(*loaded.providerConfiguration);
  const auto after = stateOf(*saved.providerConfiguration);
  const bool enabledChanged = loaded.isEnabled != saved.isEnabled;
  if (before == after) {
    if (!enabledChanged) {
      return std::nullopt;
    }
    return nlohmann::json{{"request", "filter"}, {"enabled", saved.isEnabled}};
  }
  const auto edit = editBetween(before, after);
  // A state edit and a switch of the filter in the same save are two changes, so neither is sent.
  if (!edit || enabledChanged) {
    return moreThanOneChange;
  }
  nlohmann::json request{{"request", "edit"}, {"edit", StoreWire::encode(*edit)}};
  if (std::holds_alternative<Edit::Unlock>(edit->value)) {
    // Without a matching proof the request still goes out, just with no "proof" member, and the
    // service's answer decides.
    if (const auto proof = proofFor(before.lock(), proofs)) {
      request["proof"] = StoreWire::encode(*proof);
    }
  }
  return request;
}

}  // namespace vantry
