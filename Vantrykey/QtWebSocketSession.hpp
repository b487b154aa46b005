#pragma once

#include <QSslConfiguration>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Vantrykey/WebSocketTask.hpp"

namespace vantry {

// WebSocket tasks on QtWebSockets. TLS is always verified against the system's authorities and,
// where a setting names one, an extra authority (a development relay's).
class QtWebSocketSession final : public WebSocketSession {
 public:
  // The largest frame and message accepted from the relay, in bytes: a relay message is a few
  // hundred bytes, and a larger one ends the connection before it is read into memory.
  static constexpr quint64 largestMessage = 4096;

  explicit QtWebSocketSession(std::optional<std::string> extraCAFile = std::nullopt);

  std::shared_ptr<WebSocketTask> webSocketTask(const std::string& url) override;

  // Whether the extra authority's file could be read (true when none was given).
  bool hasExtraAuthority() const { return hasExtraAuthority_; }
  // How many of its tasks are still alive.
  std::size_t liveTasks() const;

 private:
  QSslConfiguration tls_;
  bool hasExtraAuthority_ = true;
  mutable std::vector<std::weak_ptr<WebSocketTask>> made_;
};

}  // namespace vantry
