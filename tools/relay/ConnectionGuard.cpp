#include "tools/relay/ConnectionGuard.hpp"

#include <fmt/format.h>

#include <QSslSocket>
#include <nlohmann/json.hpp>

namespace vantry {

ConnectionGuard::ConnectionGuard(QSslSocket& socket, const RelayLimits& limits,
                                 std::shared_ptr<AddressLimits> addresses, std::string address)
    : QObject(&socket),
      socket_(socket),
      limits_(limits),
      addresses_(std::move(addresses)),
      address_(std::move(address)),
      framer_({limits.largestHead, limits.largestBody}) {
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, &ConnectionGuard::expired);
  connect(&socket_, &QSslSocket::encrypted, this, [this] {
    phase_ = Phase::waiting;
    settle();
  });
  connect(&socket_, &QIODevice::readyRead, this, &ConnectionGuard::inspect);
  // Until the handshake is done the socket is nobody else's to delete.
  connect(&socket_, &QAbstractSocket::disconnected, this, [this] {
    if (phase_ == Phase::handshake) {
      socket_.deleteLater();
    }
  });
  timer_.start(limits_.tlsHandshakeTimeout);
}

ConnectionGuard::~ConnectionGuard() { addresses_->release(address_); }

void ConnectionGuard::answered(QTcpSocket* socket) {
  if (auto* guard = socket->findChild<ConnectionGuard*>(QString(), Qt::FindDirectChildrenOnly)) {
    guard->answered();
  }
}

void ConnectionGuard::answered() {
  if (unanswered_ > 0) {
    --unanswered_;
    settle();
  }
}

void ConnectionGuard::inspect() {
  if (phase_ == Phase::refused) {
    // Nothing more of this connection is read; Qt's server must not see it either.
    if (socket_.isTransactionStarted()) {
      socket_.commitTransaction();
    }
    socket_.skip(socket_.bytesAvailable());
    return;
  }
  if (phase_ == Phase::handedOver || phase_ == Phase::handshake) {
    return;
  }
  const QByteArray bytes = socket_.peek(socket_.bytesAvailable());
  const auto step = framer_.feed(std::string_view(bytes.constData(), bytes.size()));
  switch (step.verdict) {
    case RequestFramer::Verdict::incomplete:
      break;
    case RequestFramer::Verdict::complete:
      if (framer_.isWebSocketUpgrade()) {
        // From here on the connection carries a Mac's socket, which watches itself.
        phase_ = Phase::handedOver;
        timer_.stop();
        return;
      }
      // The server takes this request alone and comes back for any bytes after it.
      ++unanswered_;
      framer_.next();
      break;
    case RequestFramer::Verdict::headTooLarge:
      refuse(431, "Request Header Fields Too Large", "head_too_large",
             fmt::format("The request line and headers exceed {} bytes.", limits_.largestHead));
      return;
    case RequestFramer::Verdict::bodyTooLarge:
      refuse(413, "Content Too Large", "body_too_large",
             fmt::format("The request body exceeds {} bytes.", limits_.largestBody));
      return;
    case RequestFramer::Verdict::malformed:
      refuse(400, "Bad Request", "bad_request", "The request is not valid HTTP/1.1.");
      return;
  }
  settle();
}

void ConnectionGuard::settle() {
  if (phase_ == Phase::handshake || phase_ == Phase::handedOver || phase_ == Phase::refused) {
    return;
  }
  const Phase phase = framer_.isStarted() ? Phase::reading
                      : unanswered_ > 0   ? Phase::answering
                                          : Phase::waiting;
  if (phase == phase_ && timer_.isActive()) {
    return;  // a request's deadline runs from its first byte, not its last
  }
  phase_ = phase;
  if (phase_ == Phase::reading) {
    timer_.start(limits_.requestTimeout);
  } else if (phase_ == Phase::waiting) {
    timer_.start(limits_.idleTimeout);
  } else {
    timer_.stop();  // the relay's own answer time-out covers a forwarded request
  }
}

void ConnectionGuard::expired() {
  switch (phase_) {
    case Phase::handshake:
      socket_.abort();
      socket_.deleteLater();
      break;
    case Phase::waiting:
      socket_.disconnectFromHost();
      break;
    case Phase::reading:
      refuse(408, "Request Timeout", "request_timeout", "The request did not arrive in time.");
      break;
    case Phase::refused:
      socket_.abort();  // the client does not take its answer
      break;
    case Phase::answering:
    case Phase::handedOver:
      break;
  }
}

void ConnectionGuard::refuse(int status, std::string_view reason, std::string_view error,
                             std::string_view detail) {
  phase_ = Phase::refused;
  inspect();  // takes what is buffered off the socket
  const std::string body = nlohmann::json{{"error", error}, {"detail", detail}}.dump();
  socket_.write(QByteArray::fromStdString(
      fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                  "Connection: close\r\n\r\n{}",
                  status, reason, body.size(), body)));
  socket_.disconnectFromHost();
  timer_.start(limits_.requestTimeout);
}

}  // namespace vantry
