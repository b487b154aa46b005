/*
 * Turns the store's callback-style load, save and edit calls into coroutine tasks: one helper
 * starts the call, then suspends until the completion's result has been posted to the main thread.
 */
#include "Vantrykey/StoreOperations.hpp"

#include "Vantrykey/MainThread.hpp"
#include "Vantrykey/OneShot.hpp"

namespace vantry {
namespace {

using Outcome = std::optional<FilterError>;

// Starts the operation with a completion that resumes the caller on the main thread.
QCoro::Task<Outcome> awaitCompletion(
    std::function<void(FilterConfigurationStore::Completion)> start) {
  OneShot<Outcome> done;
  // The completion holds its own copy of done, since a repeated call may come after this
  // coroutine's frame is gone.
  start([done](Outcome error) {
    postToMainThread([done, error = std::move(error)] { done.fulfil(error); });
  });
  co_return co_await done;
}

}  // namespace

QCoro::Task<Outcome> loadFromPreferences(FilterConfigurationStore& store) {
  return awaitCompletion(
      [&store](auto completion) { store.loadFromPreferences(std::move(completion)); });
}

QCoro::Task<Outcome> saveToPreferences(FilterConfigurationStore& store) {
  return awaitCompletion(
      [&store](auto completion) { store.saveToPreferences(std::move(completion)); });
}

QCoro::Task<Outcome> saveEdit(EditingStore& store, Edit edit, std::optional<SignedChange> proof) {
  return awaitCompletion(
      [&store, edit = std::move(edit), proof = std::move(proof)](auto completion) mutable {
        // Moving the captures out makes this closure good for a single call, which is all
        // awaitCompletion makes.
        store.saveEdit(std::move(edit), std::move(proof), std::move(completion));
      });
}

}  // namespace vantry
