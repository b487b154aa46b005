#pragma once

#include <QCoro/QCoroTask>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace vantry {

// One frame received on a WebSocket.
struct WebSocketMessage {
  enum class Kind { text, binary, other };
  Kind kind;
  std::string data;  // the UTF-8 text or the bytes
  bool operator==(const WebSocketMessage&) const = default;
};

// Why receiving or sending failed: the platform's description of the error.
struct WebSocketFailure {
  std::string description;
  bool operator==(const WebSocketFailure&) const = default;
};

using WebSocketReceived = std::variant<WebSocketMessage, WebSocketFailure>;

// One WebSocket connection, made idle by its session and opened by resume(). Completions arrive
// later, on the main thread, never inside the call that started them.
class WebSocketTask {
 public:
  virtual ~WebSocketTask() = default;

  virtual void resume() = 0;
  // Sends a text frame; gives the failure, or none once the frame has gone. Sends made before the
  // connection is open wait for it.
  virtual QCoro::Task<std::optional<WebSocketFailure>> send(std::string text) = 0;
  // The next frame, or the failure that ended the connection (also after cancel).
  virtual QCoro::Task<WebSocketReceived> receive() = 0;
  // Closes the connection with the close code and no reason.
  virtual void cancel(int closeCode) = 0;
  // After a failure: the close code the peer sent, or 0 when none was received.
  virtual int closeCode() const = 0;
};

// Makes the WebSocket tasks of the relay link.
class WebSocketSession {
 public:
  virtual ~WebSocketSession() = default;
  virtual std::shared_ptr<WebSocketTask> webSocketTask(const std::string& url) = 0;
};

}  // namespace vantry
