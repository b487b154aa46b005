/*
 * Turns the store's callback-style load and save into awaitable tasks: both hand a member pointer
 * to one helper, which starts the operation and suspends until the completion arrives.
 */
#include "Vantrykey/StoreOperations.hpp"

#include "Vantrykey/MainThread.hpp"
#include "Vantrykey/OneShot.hpp"

namespace vantry {
namespace {

using Outcome = std::optional<FilterError>;
using Operation = void (FilterConfigurationStore::*)(FilterConfigurationStore::Completion);

QCoro::Task<Outcome> awaitCompletion(FilterConfigurationStore& store, Operation operation) {
  OneShot<Outcome> done;
  (store.*operation)([done](Outcome error) {
    // Fulfilled from a posted call, so that the coroutine resumes on the main thread.
    postToMainThread([done, error = std::move(error)] { done.fulfil(error); });
  });
  co_return co_await done;
}

}  // namespace

QCoro::Task<Outcome> loadFromPreferences(FilterConfigurationStore& store) {
  return awaitCompletion(store, &FilterConfigurationStore::loadFromPreferences);
}

QCoro::Task<Outcome> saveToPreferences(FilterConfigurationStore& store) {
  return awaitCompletion(store, &FilterConfigurationStore::saveToPreferences);
}

}  // namespace vantry
