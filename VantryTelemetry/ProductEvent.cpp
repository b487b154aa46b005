#include "VantryTelemetry/ProductEvent.hpp"

namespace vantry {

namespace {

template <class... Cases>
struct Overloaded : Cases... {
  using Cases::operator()...;
};
template <class... Cases>
Overloaded(Cases...) -> Overloaded<Cases...>;

std::string_view nameOfPlain(ProductEvent::Plain plain) {
  using Plain = ProductEvent::Plain;
  switch (plain) {
    case Plain::appLaunched:
      return "app_launched";
    case Plain::locked:
      return "locked";
    case Plain::unlockSucceeded:
      return "unlock_succeeded";
    case Plain::unlockQueued:
      return "unlock_queued";
    case Plain::alreadyUnlocked:
      return "already_unlocked";
    case Plain::lockSucceeded:
      return "lock_succeeded";
    case Plain::lockQueued:
      return "lock_queued";
    case Plain::alreadyLocked:
      return "already_locked";
    case Plain::pairingStarted:
      return "pairing_started";
  }
  return "unknown";
}

}  // namespace

std::string_view to_string(ProductEvent::UnlockFailure reason) {
  using R = ProductEvent::UnlockFailure;
  switch (reason) {
    case R::noPhonePaired:
      return "no_phone_paired";
    case R::challengeMismatch:
      return "challenge_mismatch";
    case R::badSignature:
      return "bad_signature";
    case R::notSaved:
      return "not_saved";
    case R::tagRejected:
      return "tag_rejected";
    case R::tagError:
      return "tag_error";
    case R::refused:
      return "refused";
    case R::stale:
      return "stale";
    case R::network:
      return "network";
    case R::relayError:
      return "relay_error";
    case R::signing:
      return "signing";
  }
  return "unknown";
}

std::string_view to_string(ProductEvent::LockFailure reason) {
  using R = ProductEvent::LockFailure;
  switch (reason) {
    case R::noPhonePaired:
      return "no_phone_paired";
    case R::challengeMismatch:
      return "challenge_mismatch";
    case R::badSignature:
      return "bad_signature";
    case R::notSaved:
      return "not_saved";
    case R::refused:
      return "refused";
    case R::stale:
      return "stale";
    case R::unsupported:
      return "unsupported";
    case R::network:
      return "network";
    case R::relayError:
      return "relay_error";
    case R::signing:
      return "signing";
  }
  return "unknown";
}

std::string_view to_string(ProductEvent::PairingOutcome outcome) {
  using O = ProductEvent::PairingOutcome;
  switch (outcome) {
    case O::paired:
      return "paired";
    case O::refusedLocked:
      return "refused_locked";
    case O::badProof:
      return "bad_proof";
    case O::badKey:
      return "bad_key";
    case O::noCode:
      return "no_code";
    case O::refused:
      return "refused";
    case O::macOffline:
      return "mac_offline";
    case O::timeout:
      return "timeout";
    case O::tagError:
      return "tag_error";
    case O::failed:
      return "failed";
  }
  return "unknown";
}

std::string_view to_string(ProductEvent::FilterActivation status) {
  using S = ProductEvent::FilterActivation;
  switch (status) {
    case S::activated:
      return "activated";
    case S::needsApproval:
      return "needs_approval";
    case S::needsReboot:
      return "needs_reboot";
    case S::failed:
      return "failed";
  }
  return "unknown";
}

const std::vector<ProductEvent>& ProductEvent::allEvents() {
  static const std::vector<ProductEvent> events = [] {
    std::vector<ProductEvent> all;
    for (auto reason : allUnlockFailures) all.push_back(unlockFailed(reason));
    for (auto reason : allLockFailures) all.push_back(lockFailed(reason));
    for (auto outcome : allPairingOutcomes) all.push_back(pairingFinished(outcome));
    for (auto status : allFilterActivations) all.push_back(filterActivation(status));
    for (auto plain : allPlain) all.push_back(ProductEvent(plain));
    return all;
  }();
  return events;
}

std::string_view ProductEvent::name() const {
  return std::visit(Overloaded{
                        [](UnlockFailure) -> std::string_view { return "unlock_failed"; },
                        [](LockFailure) -> std::string_view { return "lock_failed"; },
                        [](PairingOutcome) -> std::string_view { return "pairing_finished"; },
                        [](FilterActivation) -> std::string_view { return "filter_activation"; },
                        [](Plain plain) { return nameOfPlain(plain); },
                    },
                    value_);
}

std::map<std::string, std::string> ProductEvent::properties() const {
  using Properties = std::map<std::string, std::string>;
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
