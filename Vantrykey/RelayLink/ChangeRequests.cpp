/*
 * Takes a signed change request from check to answer. judgeChange runs as a task of its own:
 * verifyChange checks the request against the phone key and the announced challenge, applyChange
 * edits the model and may suspend while that is saved, and answerChange sends the result, reports
 * and logs it. After a suspension the link may be gone, so it is looked up again through the weak
 * anchor before use. judgingChanges_ counts requests under way and holds back state announcements
 * until they are answered.
 */
#include <fmt/format.h>

#include <chrono>

#include "VantryCore/ChangeSignature.hpp"
#include "Vantrykey/MainThread.hpp"
#include "Vantrykey/RelayLink/LinkTask.hpp"
#include "Vantrykey/RelayLink/RelayLink.hpp"

// The phone's signed change requests: unlock, lock and unpair, each verified, applied through
// the model and answered.
namespace vantry {
namespace {

using Action = ChangeSignature::Action;

// The phone's answer to a change request, with the action's success verdict or refused.
MacMessage changeResult(Action action, const Challenge& challenge, const SignatureBytes& signature,
                        bool succeeded) {
  switch (action) {
    case Action::unlock:
      return MacMessage::unlockResult(challenge, signature,
                                      succeeded ? UnlockVerdict::unlocked : UnlockVerdict::refused);
    case Action::lock:
      return MacMessage::lockResult(challenge, signature,
                                    succeeded ? LockVerdict::locked : LockVerdict::refused);
    case Action::unpair:
      break;
  }
  // Unpair is built after the switch, so the function has a return on every path.
  return MacMessage::unpairResult(challenge, signature,
                                  succeeded ? UnpairVerdict::unpaired : UnpairVerdict::refused);
}

bool isLocked(const StoredState& stored) {
  return stored.present() && stored.present()->state.lock().isLocked();
}

}  // namespace

using relaylink::alive;
using relaylink::shortText;

QCoro::Task<> RelayLink::judgeChange(Weak weak, TaskGuard guard, Action action, Challenge challenge,
                                     SignatureBytes signature) {
  // Held in the coroutine's frame, so the task stays counted until the coroutine ends, whichever
  // return it takes.
  const TaskGuard running = std::move(guard);
  // Judging starts on a later turn, outside the handle() call that received the frame; the link
  // may have gone by then.
  co_await NextTurn{};
  RelayLink* link = alive(weak);
  if (!link) {
    co_return;
  }
  const Clock::Duration started = link->platform_.clock.now();
  // Raised before the first edit and lowered in answerChange. The exits in between are taken only
  // once the link is gone, so the count cannot stay raised on a living link.
  ++link->judgingChanges_;
  std::optional<ChangeOutcome> outcome = link->verifyChange(action, challenge, signature);
  if (!outcome) {
    outcome = co_await applyChange(weak, action, challenge, signature);
    link = alive(weak);
    if (!link || !outcome) {
      co_return;
    }
  }
  link->answerChange(action, challenge, signature, *outcome, started);
}

// None means the request passed and may be applied. The order decides which refusal is reported:
// without a paired key it is noPhone, whatever the challenge. The challenge must be the one
// currently announced for this very action, so a lock challenge does not serve an unlock. The
// signature is checked last, over the action, the Mac's identifier and the challenge.
std::optional<ChangeOutcome> RelayLink::verifyChange(Action action, const Challenge& challenge,
                                                     const SignatureBytes& signature) const {
  const auto& phoneKey = keys_.phoneKey();
  if (!phoneKey) {
    return ChangeOutcome::noPhone;
  }
  const auto announcement = currentAnnouncement();
  if (!announcement || announcement->challenge(action) != challenge) {
    return ChangeOutcome::challengeMismatch;
  }
  if (!ChangeSignature::verify(signature, action, *phoneKey, keys_.mac(), challenge)) {
    return ChangeOutcome::badSignature;
  }
  return std::nullopt;
}

// Returns none only when the link is gone. The challenge and signature are taken by value, so they
// live in this coroutine's frame across its suspensions. An unpair on a locked Mac first saves an
// unlock, then forgets the key.
QCoro::Task<std::optional<ChangeOutcome>> RelayLink::applyChange(Weak weak, Action action,
                                                                 Challenge challenge,
                                                                 SignatureBytes signature) {
  RelayLink* link = alive(weak);
  if (!link) {
    co_return std::nullopt;
  }
  VantryModel& model = link->model_;
  const SignedChange proof{action, challenge, Bytes(signature.begin(), signature.end())};
  bool saved = true;  // unpairing an unlocked Mac changes nothing but the key
  if (action == Action::lock) {
    const Edit edit = Edit::lock(link->platform_.wallClock(), Challenge::random());
    saved = co_await model.perform(edit);
  } else if (action == Action::unlock || isLocked(model.stored())) {
    // The proof goes with the unlock, for a keeper that checks the phone's signature again.
    const Edit edit = Edit::unlock(challenge, Challenge::random());
    saved = co_await model.perform(edit, proof);
  }
  // The model reference came from the link, so it is used again only after the link is found
  // alive.
  link = alive(weak);
  if (!link) {
    co_return std::nullopt;
  }
  if (!saved) {
    // An unsaved lock still counts as done if the stored state is locked by now. An unsaved unlock
    // or unpair is notSaved.
    co_return (action == Action::lock && isLocked(model.stored())) ? ChangeOutcome::alreadyLocked
                                                                   : ChangeOutcome::notSaved;
  }
  switch (action) {
    case Action::unlock:
      co_return ChangeOutcome::unlocked;
    case Action::lock:
      co_return ChangeOutcome::locked;
    case Action::unpair:
      // The key goes only after any unlock has been saved. If that save fails, the phone stays
      // paired and can ask again.
      co_return link->forgetPhoneKey(proof) ? ChangeOutcome::unpaired : ChangeOutcome::notSaved;
  }
  co_return ChangeOutcome::notSaved;
}

void RelayLink::answerChange(Action action, const Challenge& challenge,
                             const SignatureBytes& signature, ChangeOutcome outcome,
                             Clock::Duration started) {
  // Sent before announceState below, and sends on a socket go out in order, so the phone gets its
  // answer before the new state.
  sendResult(
      changeResult(action, challenge, signature, isSuccess(outcome)),
      fmt::format("{} challenge={}", ChangeSignature::to_string(action), shortText(challenge)));
  if (const auto event = productEvent(action, outcome)) {
    telemetry_.capture(*event);
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(platform_.clock.now() - started);
  const auto line =
      fmt::format("{} challenge={} outcome={} ms={}", ChangeSignature::to_string(action),
                  shortText(challenge), to_string(outcome), elapsed.count());
  // Anyone who reaches the relay may send requests: refusals are logged a few a minute.
  if (isSuccess(outcome)) {
    logger_.log(line);
  } else {
    unwanted_.log(platform_.clock.now(), line);
  }
  // Lowered first, or this request would hold back its own announcement. With two requests under
  // way, the first to finish leaves 1 and announces nothing; the second leaves 0 and announces the
  // final state.
  --judgingChanges_;
  announceState();
}

}  // namespace vantry
