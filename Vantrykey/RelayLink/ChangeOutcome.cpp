/*
 * Turns one ChangeOutcome into its three outward forms: log text, the success or refusal told to
 * the phone, and a product event. The failure template is the single place that separates refusals
 * from successes; isSuccess and productEvent both ask it, so the verdict sent and the event
 * reported cannot disagree. A new outcome needs a case there and in to_string.
 */
#include "Vantrykey/RelayLink/ChangeOutcome.hpp"

namespace vantry {
namespace {

// The failure an event names for a refused outcome; a success has none.
template <class Failure>
std::optional<Failure> failure(ChangeOutcome outcome) {
  switch (outcome) {
    case ChangeOutcome::noPhone:
      return Failure::noPhonePaired;
    case ChangeOutcome::challengeMismatch:
      return Failure::challengeMismatch;
    case ChangeOutcome::badSignature:
      return Failure::badSignature;
    case ChangeOutcome::notSaved:
      return Failure::notSaved;
    case ChangeOutcome::unlocked:
    case ChangeOutcome::locked:
    case ChangeOutcome::alreadyLocked:
    case ChangeOutcome::unpaired:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::string_view to_string(ChangeOutcome outcome) {
  switch (outcome) {
    case ChangeOutcome::unlocked:
      return "unlocked";
    case ChangeOutcome::locked:
      return "locked";
    case ChangeOutcome::alreadyLocked:
      return "already locked";
    case ChangeOutcome::unpaired:
      return "unpaired";
    case ChangeOutcome::noPhone:
      return "no_phone";
    case ChangeOutcome::challengeMismatch:
      return "challenge_mismatch";
    case ChangeOutcome::badSignature:
      return "bad_signature";
    case ChangeOutcome::notSaved:
      return "not_saved";
  }
  return "unknown";
}

bool isSuccess(ChangeOutcome outcome) {
  // The unlock type stands in for both failure types, as the template's cases are the same for
  // each. alreadyLocked has no failure, so the phone that asked for that lock is told it
  // succeeded.
  return !failure<ProductEvent::UnlockFailure>(outcome).has_value();
}

std::optional<ProductEvent> productEvent(ChangeSignature::Action action, ChangeOutcome outcome) {
  using Action = ChangeSignature::Action;
  switch (action) {
    case Action::unlock:
      if (const auto reason = failure<ProductEvent::UnlockFailure>(outcome)) {
        return ProductEvent::unlockFailed(*reason);
      }
      return ProductEvent::unlockSucceeded();
    case Action::lock:
      if (const auto reason = failure<ProductEvent::LockFailure>(outcome)) {
        return ProductEvent::lockFailed(*reason);
      }
      return std::nullopt;
    case Action::unpair:
      return std::nullopt;
  }
  // Reached only by an action value outside the enum.
  return std::nullopt;
}

}  // namespace vantry
