#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Vantrykey/MainThread.hpp"
#include "Vantrykey/OneShot.hpp"
#include "Vantrykey/WebSocketTask.hpp"

namespace vantry {

// A WebSocket as the platform's behaves, in memory: it opens when resumed, completes later on the
// main loop, fails every waiting and later operation once it has ended (by the test, playing the
// relay, or by cancel), and keeps the frames the link sent and the codes it closed with.
class FakeWebSocketTask final : public WebSocketTask {
 public:
  explicit FakeWebSocketTask(std::string url) : url(std::move(url)) {}

  const std::string url;
  bool resumed = false;
  std::vector<std::string> sent;
  std::vector<int> cancelCodes;

  // The relay sends a frame.
  void arrive(WebSocketMessage message) { deliver(std::move(message)); }
  void arriveText(std::string text) { arrive({WebSocketMessage::Kind::text, std::move(text)}); }
  // The connection ends: closed by the relay with a code, or broken (code 0).
  void end(int code, std::string description) {
    if (ended_) {
      return;
    }
    closeCode_ = code;
    ended_ = WebSocketFailure{std::move(description)};
    deliver(*ended_);
  }
  bool isCancelled() const { return !cancelCodes.empty(); }

  void resume() override { resumed = true; }
  QCoro::Task<std::optional<WebSocketFailure>> send(std::string text) override {
    if (ended_) {
      co_return ended_;
    }
    sent.push_back(std::move(text));
    co_return std::nullopt;
  }
  QCoro::Task<WebSocketReceived> receive() override {
    if (!arrived_.empty()) {
      WebSocketReceived next = std::move(arrived_.front());
      arrived_.pop_front();
      co_return next;
    }
    OneShot<WebSocketReceived> next;
    waiting_ = next;
    co_return co_await next;
  }
  void cancel(int code) override {
    cancelCodes.push_back(code);
    if (!ended_) {
      ended_ = WebSocketFailure{"cancelled"};
      deliver(*ended_);
    }
  }
  int closeCode() const override { return closeCode_; }

 private:
  void deliver(WebSocketReceived received) {
    if (waiting_) {
      auto waiter = *std::exchange(waiting_, std::nullopt);
      postToMainThread([waiter, received = std::move(received)] { waiter.fulfil(received); });
    } else {
      arrived_.push_back(std::move(received));
    }
  }

  std::deque<WebSocketReceived> arrived_;
  std::optional<OneShot<WebSocketReceived>> waiting_;
  std::optional<WebSocketFailure> ended_;
  int closeCode_ = 0;
};

class FakeWebSocketSession final : public WebSocketSession {
 public:
  std::vector<std::shared_ptr<FakeWebSocketTask>> tasks;
  // While set, the relay cannot be reached: every new socket fails at once with this
  // description, as one to a stopped relay does.
  std::optional<std::string> unreachable;

  std::shared_ptr<WebSocketTask> webSocketTask(const std::string& url) override {
    tasks.push_back(std::make_shared<FakeWebSocketTask>(url));
    if (unreachable) {
      tasks.back()->end(0, *unreachable);
    }
    return tasks.back();
  }
  FakeWebSocketTask& current() { return *tasks.back(); }
};

}  // namespace vantry
