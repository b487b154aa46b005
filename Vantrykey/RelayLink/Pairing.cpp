/*
 * Opens a pairing session, judges the phone's pairing request against it and keeps the key.
 * pairingRefusal() is asked when a session begins, when a phone answers and when an old key is
 * carried over, because the lock may change in between. storePhoneKey() and forgetPhoneKey() are
 * the steps here that change the key, and they signal when the link becomes paired or unpaired.
 */
#include <fmt/format.h>

#include "VantryCore/PairingCode.hpp"
#include "Vantrykey/RelayLink/RelayLink.hpp"

// Pairing a phone through the open pairing session, and keeping or forgetting its key.
namespace vantry {

std::optional<PairingRefusal> RelayLink::pairingRefusal() const {
  if (const auto* present = model_.stored().present()) {
    return present->state.lock().pairingRefusal(!present->isEnabled);
  }
  // Without a stored state the question goes to the fail-closed state.
  return VantryState::failClosed().lock().pairingRefusal(false);
}

void RelayLink::beginPairing() {
  if (pairingRefusal()) {
    return;
  }
  // Asking again while a code waits keeps that code, so one already shown stays usable. A session
  // in another state is replaced by a new secret.
  if (pairing_ && std::holds_alternative<PairingSession::Waiting>(pairing_->state())) {
    return;
  }
  const auto hostName = platform_.localizedHostName ? platform_.localizedHostName() : std::nullopt;
  const std::string name = hostName && !hostName->empty() ? *hostName : "Mac";
  setPairing(PairingSession::waiting(PairingCode(keys_.mac(), PairingSecret::random(), name)));
  telemetry_.capture(ProductEvent::pairingStarted());
}

void RelayLink::handlePair(const PublicKeyBytes& publicKey, const ProofBytes& proof) {
  using Outcome = ProductEvent::PairingOutcome;
  // Stays noCode when no session is open; a code already used ends the same way.
  Outcome outcome = Outcome::noCode;
  if (pairingRefusal()) {
    outcome = Outcome::refusedLocked;
  } else if (pairing_) {
    // Judged on a copy, which setPairing() then puts in place, so the session's change goes
    // through that one setter.
    PairingSession session = *pairing_;
    switch (session.judge(publicKey, proof)) {
      case PairingSession::Verdict::paired:
        // The keeper of the key has the last word: it refuses a pairing while locked too.
        outcome = storePhoneKey(Bytes(publicKey.begin(), publicKey.end())) ? Outcome::paired
                                                                           : Outcome::refusedLocked;
        break;
      case PairingSession::Verdict::badProof:
        outcome = Outcome::badProof;
        break;
      case PairingSession::Verdict::badKey:
        outcome = Outcome::badKey;
        break;
      case PairingSession::Verdict::codeUsed:
        outcome = Outcome::noCode;
        break;
    }
    setPairing(std::move(session));
  }
  // Every request is answered, but the phone learns only paired or refused; the exact outcome goes
  // to telemetry and the log.
  sendResult(MacMessage::pairResult(publicKey, outcome == Outcome::paired ? PairVerdict::paired
                                                                          : PairVerdict::refused),
             "pair");
  telemetry_.capture(ProductEvent::pairingFinished(outcome));
  const auto line = fmt::format("pair outcome={}", to_string(outcome));
  if (outcome == Outcome::paired) {
    logger_.log(line);
  } else {
    unwanted_.log(platform_.clock.now(), line);
  }
}

void RelayLink::carrySettingsPhoneKey() {
  if (!model_.stored().present()) {
    return;
  }
  const auto old = keys_.keyLeftInDefaults();
  if (!old) {
    return;
  }
  // The keeper takes a new key only while unlocked (or with the filter off): it cannot tell this
  // key from one that someone pairs to get past the lock.
  if (pairingRefusal()) {
    // The exchange reports the failure once, however often this is called while locked. A
    // successful carry-over clears the flag.
    if (!std::exchange(settingsKeyRefused_, true)) {
      model_.fail(
          "The phone paired before the filter's service kept the phone's key cannot be carried "
          "over while this computer is locked: switch the filter off (sudo vantryctl filter off), "
          "and it is carried over.");
    }
    return;
  }
  if (!storePhoneKey(*old)) {
    return;  // logged by the store
  }
  settingsKeyRefused_ = false;
  // The old copy is removed only after the keeper has taken the key; the other order could lose
  // the pairing if storing failed.
  keys_.forgetKeyLeftInDefaults();
  logger_.log("phone key carried from the application's settings to the store service");
}

bool RelayLink::storePhoneKey(const Bytes& key) {
  const bool wasPaired = isPaired();
  if (!keys_.store(key)) {
    return false;
  }
  // Replacing one phone's key with another leaves the link paired, so no change is signalled.
  if (!wasPaired) {
    emit isPairedChanged();
  }
  return true;
}

bool RelayLink::forgetPhoneKey(const SignedChange& unpair) {
  const bool wasPaired = isPaired();
  if (!keys_.forget(unpair)) {
    return false;
  }
  if (wasPaired) {
    emit isPairedChanged();
  }
  return true;
}

}  // namespace vantry
