#pragma once

#include <QObject>
#include <QTimer>
#include <memory>
#include <string>
#include <string_view>

#include "tools/relay/AddressLimits.hpp"
#include "tools/relay/RelayLimits.hpp"
#include "tools/relay/RequestFramer.hpp"

class QSslSocket;
class QTcpSocket;

namespace vantry {

// Watches one client connection from its TLS handshake until it is handed over to a WebSocket or
// closes, and counts it against its address meanwhile. It reads each request's bytes before Qt's
// HTTP server does (it connects first, and only peeks), so it can refuse a request whose head or
// body is over its cap before the server has buffered it: 431 or 413, then the connection is
// closed and whatever else the client sends is dropped. It also closes connections that are slow:
// a handshake, a request that is not complete in time (408), or a connection left idle between
// requests.
class ConnectionGuard final : public QObject {
  Q_OBJECT

 public:
  // Made a child of the socket, so it lives exactly as long as the connection.
  ConnectionGuard(QSslSocket& socket, const RelayLimits& limits,
                  std::shared_ptr<AddressLimits> addresses, std::string address);
  ~ConnectionGuard() override;

  // An answer to one of the connection's requests was written.
  static void answered(QTcpSocket* socket);

 private:
  enum class Phase { handshake, waiting, reading, answering, handedOver, refused };

  void inspect();
  void answered();
  void expired();
  void refuse(int status, std::string_view reason, std::string_view error, std::string_view detail);
  void settle();

  QSslSocket& socket_;
  const RelayLimits& limits_;
  std::shared_ptr<AddressLimits> addresses_;
  std::string address_;
  RequestFramer framer_;
  QTimer timer_;
  Phase phase_ = Phase::handshake;
  int unanswered_ = 0;  // complete requests the server has not answered yet
};

}  // namespace vantry
