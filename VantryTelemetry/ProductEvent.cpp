/*
 * Turns product events into the names, keys and texts that are sent, and lists every event there
 * can be. Texts come from tables indexed by a case's number, while the variant's held type picks
 * the event name and the property key. The event catalogue is built from allEvents together with
 * name and properties, so a text changed here changes what the event filter lets through as well.
 */
#include "VantryTelemetry/ProductEvent.hpp"

#include "VantryCore/Overloaded.hpp"

namespace vantry {

namespace {

// Each enumeration's texts, in the order of its cases.
constexpr std::array<std::string_view, 11> unlockFailureTexts{
    "no_phone_paired", "challenge_mismatch", "bad_signature", "not_saved",
    "tag_rejected",    "tag_error",          "refused",       "stale",
    "network",         "relay_error",        "signing"};
// The indexes differ from the unlock table's even where the texts agree: "refused" is 4 here and 6
// there, so the two tables cannot stand in for each other.
constexpr std::array<std::string_view, 10> lockFailureTexts{
    "no_phone_paired", "challenge_mismatch", "bad_signature", "not_saved",   "refused",
    "stale",           "unsupported",        "network",       "relay_error", "signing"};
constexpr std::array<std::string_view, 10> pairingOutcomeTexts{
    "paired",  "refused_locked", "bad_proof", "bad_key",   "no_code",
    "refused", "mac_offline",    "timeout",   "tag_error", "failed"};
constexpr std::array<std::string_view, 4> filterActivationTexts{"activated", "needs_approval",
                                                                "needs_reboot", "failed"};
// These are whole event names rather than property texts, since a plain case has no property to
// tell it apart.
constexpr std::array<std::string_view, 9> plainNames{
    "app_launched",   "locked",      "unlock_succeeded", "unlock_queued",  "already_unlocked",
    "lock_succeeded", "lock_queued", "already_locked",   "pairing_started"};

// A case added to a list without its text, or the reverse, stops the build here. Only the lengths
// are compared, so a text in the wrong place goes unnoticed.
static_assert(unlockFailureTexts.size() == ProductEvent::allUnlockFailures.size());
static_assert(lockFailureTexts.size() == ProductEvent::allLockFailures.size());
static_assert(pairingOutcomeTexts.size() == ProductEvent::allPairingOutcomes.size());
static_assert(filterActivationTexts.size() == ProductEvent::allFilterActivations.size());
static_assert(plainNames.size() == ProductEvent::allPlain.size());

template <std::size_t count, class Enumeration>
std::string_view textOf(const std::array<std::string_view, count>& texts, Enumeration value) {
  // A number past the table's end makes at throw std::out_of_range instead of reading beyond it.
  return texts.at(static_cast<std::size_t>(value));
}

}  // namespace

std::string_view to_string(ProductEvent::UnlockFailure reason) {
  return textOf(unlockFailureTexts, reason);
}

std::string_view to_string(ProductEvent::LockFailure reason) {
  return textOf(lockFailureTexts, reason);
}

std::string_view to_string(ProductEvent::PairingOutcome outcome) {
  return textOf(pairingOutcomeTexts, outcome);
}

std::string_view to_string(ProductEvent::FilterActivation status) {
  return textOf(filterActivationTexts, status);
}

const std::vector<ProductEvent>& ProductEvent::allEvents() {
  // Built once, on the first call, and handed out by reference afterwards. The lists give 11 + 10
  // + 10 + 4 + 9 = 44 events.
  static const std::vector<ProductEvent> events = [] {
    std::vector<ProductEvent> all;
    for (auto reason : allUnlockFailures) all.push_back(unlockFailed(reason));
    for (auto reason : allLockFailures) all.push_back(lockFailed(reason));
    for (auto outcome : allPairingOutcomes) all.push_back(pairingFinished(outcome));
    for (auto status : allFilterActivations) all.push_back(filterActivation(status));
    // The plain cases have one factory each, so the loop goes to the private constructor instead.
    for (auto plain : allPlain) all.push_back(ProductEvent(plain));
    return all;
  }();
  return events;
}

std::string_view ProductEvent::name() const {
  // The handlers spell out their return type because std::visit needs the same one from each, and
  // a bare literal would give a char pointer. The views point at literals, so they outlive the
  // event.
  return std::visit(Overloaded{
                        [](UnlockFailure) -> std::string_view { return "unlock_failed"; },
                        [](LockFailure) -> std::string_view { return "lock_failed"; },
                        [](PairingOutcome) -> std::string_view { return "pairing_finished"; },
                        [](FilterActivation) -> std::string_view { return "filter_activation"; },
                        [](Plain plain) { return textOf(plainNames, plain); },
                    },
                    value_);
}

std::map<std::string, std::string> ProductEvent::properties() const {
  using Properties = std::map<std::string, std::string>;
  // The held type decides the key, so unlock and lock failures both use "reason" and are told
  // apart by the event's name alone.
  return std::visit(Overloaded{
                        [](UnlockFailure reason) {
                          return Properties{{"reason", std::string(to_string(reason))}};
                        },
                        [](LockFailure reason) {
                          return Properties{{"reason", std::string(to_string(reason))}};
                        },
                        [](PairingOutcome outcome) {
                          return Properties{{"outcome", std::string(to_string(outcome))}};
                        },
                        [](FilterActivation status) {
                          return Properties{{"status", std::string(to_string(status))}};
                        },
                        [](Plain) { return Properties{}; },
                    },
                    value_);
}

}  // namespace vantry
