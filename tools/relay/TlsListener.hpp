#pragma once

#include <QSslConfiguration>
#include <QTcpServer>
#include <memory>

#include "tools/relay/AddressLimits.hpp"
#include "tools/relay/RelayLimits.hpp"

namespace vantry {

// Accepts TLS connections for the relay's HTTP server, each under a ConnectionGuard. A client
// address that already holds its share of connections is refused at once, before any TLS work.
// A connection is handed to the server only once its handshake is done, and handshakes under
// way never hold up accepting others (Qt's own TLS server counts them as pending connections, so
// thirty silent clients stop it from accepting until they time out).
class TlsListener final : public QTcpServer {
  Q_OBJECT

 public:
  TlsListener(QSslConfiguration tls, const RelayLimits& limits,
              std::shared_ptr<AddressLimits> addresses, QObject* parent = nullptr);

 protected:
  void incomingConnection(qintptr descriptor) override;

 private:
  QSslConfiguration tls_;
  const RelayLimits& limits_;
  std::shared_ptr<AddressLimits> addresses_;
};

}  // namespace vantry
