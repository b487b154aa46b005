#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QSslConfiguration>

#include "Vantrykey/WebSocketTask.hpp"

namespace vantry {

// WebSocket tasks on QtWebSockets. TLS is always verified against the system's authorities and,
// where a setting names one, an extra authority (a development relay's).
class QtWebSocketSession final : public WebSocketSession {
 public:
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
