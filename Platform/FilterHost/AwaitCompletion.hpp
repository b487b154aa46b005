#pragma once

#include <future>
#include <utility>

namespace vantry {

// Starts an operation that answers through a completion handler and waits for the answer: the
// completion's one argument (`Answer`), or none. For a caller that may block, of an operation
// that completes on another thread or within the call, never later on the caller's own.
template <typename... Answer, typename Operation>
auto awaitCompletion(Operation&& operation) {
  static_assert(sizeof...(Answer) <= 1, "a completion gives one answer or none");
  if constexpr (sizeof...(Answer) == 0) {
    std::promise<void> done;
    std::forward<Operation>(operation)([&done] { done.set_value(); });
    done.get_future().wait();
  } else {
    std::promise<Answer...> answer;
    std::forward<Operation>(operation)(
        [&answer](Answer... value) { answer.set_value(std::move(value)...); });
    return answer.get_future().get();
  }
}

}  // namespace vantry
