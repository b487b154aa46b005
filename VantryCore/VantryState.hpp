#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "VantryCore/Blocklist.hpp"
#include "VantryCore/ChangeAction.hpp"
#include "VantryCore/Domain.hpp"
#include "VantryCore/Identifiers.hpp"

namespace vantry {

struct FlowSubject;
enum class Enforcement;

// A point in time: seconds relative to 2001-01-01T00:00:00Z, as the state record stores it.
using TimePoint = double;

// The platform's distant past, the `since` of the fail-closed lock.
inline constexpr TimePoint distantPast = -63114076800.0;

// What the application tells the relay, and through it the phone, about the lock.
class Announcement {
 public:
  static Announcement locked(Challenge challenge) { return Announcement(true, challenge); }
  static Announcement unlocked(std::optional<Challenge> lockChallenge) {
    return Announcement(false, lockChallenge);
  }

  bool isLocked() const { return locked_; }
  // The challenge of a locked announcement, or the lock challenge of an unlocked one.
  const std::optional<Challenge>& challenge() const { return challenge_; }

  // The challenge a signed request for this action must carry, or none.
  std::optional<Challenge> challenge(ChangeSignature::Action action) const;

  bool operator==(const Announcement&) const = default;

 private:
  Announcement(bool locked, std::optional<Challenge> challenge)
      : locked_(locked), challenge_(challenge) {}

  bool locked_;
  std::optional<Challenge> challenge_;  // always present when locked_
};

// Why a new pairing is refused now.
enum class PairingRefusal { locked };

constexpr std::string_view to_string(PairingRefusal) { return "locked"; }

// Locked or not, with the one-time challenge the next change request must sign.
class Lock {
 public:
  static Lock unlocked(std::optional<Challenge> challenge) { return Lock(std::nullopt, challenge); }
  static Lock locked(TimePoint since, std::optional<Challenge> challenge) {
    return Lock(since, challenge);
  }

  bool isLocked() const { return since_.has_value(); }
  // Set exactly when locked.
  const std::optional<TimePoint>& since() const { return since_; }
  const std::optional<Challenge>& challenge() const { return challenge_; }

  // The announcement of this lock; standIn takes the place of a missing challenge.
  Announcement announced(const Challenge& standIn) const;

  // A Mac whose filter was turned off may be paired again although it is locked.
  std::optional<PairingRefusal> pairingRefusal(bool isFilterTurnedOff) const;

  bool operator==(const Lock&) const = default;

 private:
  Lock(std::optional<TimePoint> since, std::optional<Challenge> challenge)
      : since_(since), challenge_(challenge) {}

  std::optional<TimePoint> since_;
  std::optional<Challenge> challenge_;
};

// One change the user or the phone asks for.
struct Edit {
  struct Lock {
    TimePoint at;
    Challenge challenge;  // the one the next unlock must sign
    bool operator==(const Lock&) const = default;
  };
  struct Unlock {
    Challenge proving;    // the challenge the phone signed
    Challenge challenge;  // the one the next lock must sign
    bool operator==(const Unlock&) const = default;
  };
  struct Add {
    Domain domain;
    bool operator==(const Add&) const = default;
  };
  struct Remove {
    Domain domain;
    bool operator==(const Remove&) const = default;
  };
  struct SetBlocksAgents {
    bool blocksAgents;
    bool operator==(const SetBlocksAgents&) const = default;
  };

  std::variant<Lock, Unlock, Add, Remove, SetBlocksAgents> value;

  static Edit lock(TimePoint at, Challenge challenge) { return {Lock{at, challenge}}; }
  static Edit unlock(Challenge proving, Challenge challenge) {
    return {Unlock{proving, challenge}};
  }
  static Edit add(Domain domain) { return {Add{std::move(domain)}}; }
  static Edit remove(Domain domain) { return {Remove{std::move(domain)}}; }
  static Edit setBlocksAgents(bool blocksAgents) { return {SetBlocksAgents{blocksAgents}}; }

  bool operator==(const Edit&) const = default;
};

// Why an edit is refused.
enum class Refusal { loosensWhileLocked, staleChallenge };

constexpr std::string_view to_string(Refusal refusal) {
  return refusal == Refusal::loosensWhileLocked ? "loosensWhileLocked" : "staleChallenge";
}

// Everything the filter enforces: the lock, the blocklist and the agents option. Changed only
// through applying.
class VantryState {
 public:
  VantryState(Lock lock, Blocklist blocklist, bool blocksAgents)
      : lock_(std::move(lock)), blocklist_(std::move(blocklist)), blocksAgents_(blocksAgents) {}

  // Locked since the distant past without a challenge, default blocklist: acted on whenever the
  // stored state cannot be read.
  static const VantryState& failClosed();
  // Unlocked without a challenge, default blocklist: acted on while nothing is stored yet.
  static const VantryState& initial();

  const Lock& lock() const { return lock_; }
  const Blocklist& blocklist() const { return blocklist_; }
  bool blocksAgents() const { return blocksAgents_; }

  std::optional<Refusal> refusal(const Edit& edit) const;
  bool permits(const Edit& edit) const { return !refusal(edit).has_value(); }

  // The state after the edit, or the refusal; the receiver never changes.
  std::variant<VantryState, Refusal> applying(const Edit& edit) const;

  // This state with another challenge, locked or not as it is.
  VantryState withChallenge(const Challenge& challenge) const;

  // What this state requires for a flow's subject, or none when it does not concern it.
  std::optional<Enforcement> enforcement(const FlowSubject& subject) const;

  bool operator==(const VantryState&) const = default;

 private:
  Lock lock_;
  Blocklist blocklist_;
  bool blocksAgents_;
};

}  // namespace vantry
