/*
 * Defines an event as a variant holding one enumeration value, which leaves no room for free text.
 * Callers make events through the static factories, since the constructor is private, and read
 * them back through name and properties. Each enumeration has a list of its cases, from which
 * allEvents makes the full set. The cases, their list and their text table must stay in the same
 * order and of the same length. Equality and the hash both rest on the held variant, so events can
 * serve as keys in unordered containers.
 */
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantry {

// One product event of the closed analytics vocabulary.
class ProductEvent {
 public:
  // A case's number is its index in the text table, so a new case needs its text at the same
  // position and an entry in the list below.
  enum class UnlockFailure {
    noPhonePaired,
    challengeMismatch,
    badSignature,
    notSaved,
    tagRejected,
    tagError,
    refused,
    stale,
    network,
    relayError,
    signing,
  };
  // A type of its own, though most cases repeat those of UnlockFailure: the variant tells a failed
  // lock from a failed unlock by type.
  enum class LockFailure {
    noPhonePaired,
    challengeMismatch,
    badSignature,
    notSaved,
    refused,
    stale,
    unsupported,
    network,
    relayError,
    signing,
  };
  enum class PairingOutcome {
    paired,
    refusedLocked,
    badProof,
    badKey,
    noCode,
    refused,
    macOffline,
    timeout,
    tagError,
    failed,
  };
  enum class FilterActivation { activated, needsApproval, needsReboot, failed };
  // The cases that carry nothing.
  enum class Plain {
    appLaunched,
    locked,
    unlockSucceeded,
    unlockQueued,
    alreadyUnlocked,
    lockSucceeded,
    lockQueued,
    alreadyLocked,
    pairingStarted,
  };

  // A case left out here never reaches allEvents, and so its text is missing from the catalogue
  // that the event filter checks. With fewer entries than the stated 11, the rest would silently
  // be filled with the case numbered 0, noPhonePaired.
  static constexpr std::array<UnlockFailure, 11> allUnlockFailures{
      UnlockFailure::noPhonePaired, UnlockFailure::challengeMismatch,
      UnlockFailure::badSignature,  UnlockFailure::notSaved,
      UnlockFailure::tagRejected,   UnlockFailure::tagError,
      UnlockFailure::refused,       UnlockFailure::stale,
      UnlockFailure::network,       UnlockFailure::relayError,
      UnlockFailure::signing,
  };
  static constexpr std::array<LockFailure, 10> allLockFailures{
      LockFailure::noPhonePaired, LockFailure::challengeMismatch, LockFailure::badSignature,
      LockFailure::notSaved,      LockFailure::refused,           LockFailure::stale,
      LockFailure::unsupported,   LockFailure::network,           LockFailure::relayError,
      LockFailure::signing,
  };
  static constexpr std::array<PairingOutcome, 10> allPairingOutcomes{
      PairingOutcome::paired,     PairingOutcome::refusedLocked, PairingOutcome::badProof,
      PairingOutcome::badKey,     PairingOutcome::noCode,        PairingOutcome::refused,
      PairingOutcome::macOffline, PairingOutcome::timeout,       PairingOutcome::tagError,
      PairingOutcome::failed,
  };
  static constexpr std::array<FilterActivation, 4> allFilterActivations{
      FilterActivation::activated, FilterActivation::needsApproval, FilterActivation::needsReboot,
      FilterActivation::failed};
  // Adding a plain event means touching the enumeration, this list with its count, the name table
  // and a factory below.
  static constexpr std::array<Plain, 9> allPlain{
      Plain::appLaunched,  Plain::locked,          Plain::unlockSucceeded,
      Plain::unlockQueued, Plain::alreadyUnlocked, Plain::lockSucceeded,
      Plain::lockQueued,   Plain::alreadyLocked,   Plain::pairingStarted,
  };

  // The payload cases hold their nested value; every other case is one of Plain.
  using Value = std::variant<UnlockFailure, LockFailure, PairingOutcome, FilterActivation, Plain>;

  // The argument's type alone selects the variant's alternative, as scoped enumerations do not
  // convert into one another.
  static ProductEvent unlockFailed(UnlockFailure reason) { return ProductEvent(reason); }
  static ProductEvent lockFailed(LockFailure reason) { return ProductEvent(reason); }
  static ProductEvent pairingFinished(PairingOutcome outcome) { return ProductEvent(outcome); }
  static ProductEvent filterActivation(FilterActivation status) { return ProductEvent(status); }
  static ProductEvent appLaunched() { return ProductEvent(Plain::appLaunched); }
  static ProductEvent locked() { return ProductEvent(Plain::locked); }
  static ProductEvent unlockSucceeded() { return ProductEvent(Plain::unlockSucceeded); }
  static ProductEvent unlockQueued() { return ProductEvent(Plain::unlockQueued); }
  static ProductEvent alreadyUnlocked() { return ProductEvent(Plain::alreadyUnlocked); }
  static ProductEvent lockSucceeded() { return ProductEvent(Plain::lockSucceeded); }
  static ProductEvent lockQueued() { return ProductEvent(Plain::lockQueued); }
  static ProductEvent alreadyLocked() { return ProductEvent(Plain::alreadyLocked); }
  static ProductEvent pairingStarted() { return ProductEvent(Plain::pairingStarted); }

  // Every event: each payload case with each value of its nested type, then the plain cases.
  static const std::vector<ProductEvent>& allEvents();

  const Value& value() const { return value_; }

  // The event's name, for example "unlock_failed".
  std::string_view name() const;
  // Its single property ("reason", "outcome" or "status") or none.
  std::map<std::string, std::string> properties() const;

  // Variants compare the alternative first and then the value, so unlockFailed with stale differs
  // from lockFailed with stale.
  bool operator==(const ProductEvent&) const = default;

 private:
  // Private, so that other code goes through the factories; explicit, so that a bare enumeration
  // value does not turn into an event unnoticed.
  explicit ProductEvent(Value value) : value_(value) {}

  Value value_;
};

// The fixed texts of the nested values: the case name in lower snake case.
std::string_view to_string(ProductEvent::UnlockFailure reason);
std::string_view to_string(ProductEvent::LockFailure reason);
std::string_view to_string(ProductEvent::PairingOutcome outcome);
std::string_view to_string(ProductEvent::FilterActivation status);

}  // namespace vantry

// Stands outside the vantry namespace because a specialization of std::hash cannot be declared
// from within it.
template <>
struct std::hash<vantry::ProductEvent> {
  std::size_t operator()(const vantry::ProductEvent& event) const noexcept {
    // Hashes the same value that equality compares, so equal events hash alike, as unordered
    // containers require. A field added to the event would have to be weighed for both.
    return std::hash<vantry::ProductEvent::Value>{}(event.value());
  }
};
