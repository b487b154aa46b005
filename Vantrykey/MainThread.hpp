#pragma once

#include <coroutine>
#include <functional>

#include "Platform/ContentFilter/FilterConfigurationStore.hpp"

namespace vantry {

// Runs the callback on the application's main thread, from its event loop (later, even when
// called on the main thread). Safe from any thread.
void postToMainThread(std::function<void()> callback);

// The executor that hands the platform's callbacks to the main thread.
CallbackExecutor mainThreadExecutor();

// Awaiting it suspends the coroutine and resumes it from the main thread's event loop, after
// what was posted before; so work started "as a new task" never runs inside its starter's call.
struct NextTurn {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiter) const {
    postToMainThread([waiter] { waiter.resume(); });
  }
  void await_resume() const noexcept {}
};

}  // namespace vantry
