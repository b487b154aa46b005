#include "VantryCore/VantryState.hpp"

#include "VantryCore/FlowDecision.hpp"

namespace vantry {

std::optional<Challenge> Announcement::challenge(ChangeSignature::Action action) const {
  using ChangeSignature::Action;
  if (locked_) {
    return action == Action::lock ? std::nullopt : challenge_;
  }
  return action == Action::unlock ? std::nullopt : challenge_;
}

Announcement Lock::announced(const Challenge& standIn) const {
  const Challenge challenge = challenge_.value_or(standIn);
  return isLocked() ? Announcement::locked(challenge) : Announcement::unlocked(challenge);
}

std::optional<PairingRefusal> Lock::pairingRefusal(bool isFilterTurnedOff) const {
  if (isLocked() && !isFilterTurnedOff) {
    return PairingRefusal::locked;
  }
  return std::nullopt;
}

const VantryState& VantryState::failClosed() {
  static const VantryState state(Lock::locked(distantPast, std::nullopt), Blocklist::defaults(),
                                 false);
  return state;
}

const VantryState& VantryState::initial() {
  static const VantryState state(Lock::unlocked(std::nullopt), Blocklist::defaults(), false);
  return state;
}

std::optional<Refusal> VantryState::refusal(const Edit& edit) const {
  if (!lock_.isLocked()) {
    return std::nullopt;
  }
  if (const auto* unlock = std::get_if<Edit::Unlock>(&edit.value)) {
    // A lock without a challenge (fail-closed) has nothing to compare with: the signature that
    // the relay link checked against its stand-in is the proof.
    if (lock_.challenge() && *lock_.challenge() != unlock->proving) {
      return Refusal::staleChallenge;
    }
    return std::nullopt;
  }
  if (const auto* remove = std::get_if<Edit::Remove>(&edit.value)) {
    if (blocklist_.contains(remove->domain)) {
      return Refusal::loosensWhileLocked;
    }
  }
  // Letting agents through again would let every command-line client reach the blocked sites.
  if (const auto* set = std::get_if<Edit::SetBlocksAgents>(&edit.value)) {
    if (blocksAgents_ && !set->blocksAgents) {
      return Refusal::loosensWhileLocked;
    }
  }
  return std::nullopt;
}

std::variant<VantryState, Refusal> VantryState::applying(const Edit& edit) const {
  if (const auto refused = refusal(edit)) {
    return *refused;
  }
  VantryState next = *this;
  struct Apply {
    VantryState& state;
    void operator()(const Edit::Lock& lock) const {
      if (!state.lock_.isLocked()) {
        state.lock_ = Lock::locked(lock.at, lock.challenge);
      }
    }
    void operator()(const Edit::Unlock& unlock) const {
      if (state.lock_.isLocked()) {
        state.lock_ = Lock::unlocked(unlock.challenge);
      }
    }
    void operator()(const Edit::Add& add) const {
      state.blocklist_ = state.blocklist_.adding(add.domain);
    }
    void operator()(const Edit::Remove& remove) const {
      state.blocklist_ = state.blocklist_.removing(remove.domain);
    }
    void operator()(const Edit::SetBlocksAgents& set) const {
      state.blocksAgents_ = set.blocksAgents;
    }
  };
  std::visit(Apply{next}, edit.value);
  return next;
}

VantryState VantryState::withChallenge(const Challenge& challenge) const {
  VantryState next = *this;
  next.lock_ =
      lock_.isLocked() ? Lock::locked(*lock_.since(), challenge) : Lock::unlocked(challenge);
  return next;
}

std::optional<Enforcement> VantryState::enforcement(const FlowSubject& subject) const {
  const auto* named = std::get_if<FlowSubject::Named>(&subject.value);
  if (named == nullptr) {
    // Host-less QUIC to the TLS port cannot be judged by name, so GUI apps never get it; nor,
    // while locked, does any process when agents are blocked too: the name it would have shown
    // might be a blocked one. Dropped, QUIC falls back to TCP, which is judged.
    return lock_.isLocked() && blocksAgents_ ? Enforcement::drop : Enforcement::dropIfGUI;
  }
  if (!blocklist_.matches(named->name.text())) {
    return std::nullopt;
  }
  if (lock_.isLocked()) {
    return blocksAgents_ ? Enforcement::drop : Enforcement::dropIfGUI;
  }
  switch (named->carrier) {
    case Carrier::tcp:
      return Enforcement::watch;  // so that a lock cuts it at its next outbound data
    case Carrier::quic:
      // QUIC cannot be watched; dropped, a browser falls back to TCP, which can.
      return Enforcement::dropIfGUI;
    case Carrier::other:
      break;
  }
  return std::nullopt;
}

}  // namespace vantry
