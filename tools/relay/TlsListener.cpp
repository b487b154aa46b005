/*
 * Each accepted descriptor becomes a TLS socket that passes the address check, gets its guard, and
 * joins the pending connections once encrypted.
 */
#include "tools/relay/TlsListener.hpp"

#include <unistd.h>

#include <QSslSocket>

#include "tools/relay/ConnectionGuard.hpp"

namespace vantry {

// limits is kept by reference, so it must outlive the listener.
TlsListener::TlsListener(QSslConfiguration tls, const RelayLimits& limits,
                         std::shared_ptr<AddressLimits> addresses, QObject* parent)
    : QTcpServer(parent), tls_(std::move(tls)), limits_(limits), addresses_(std::move(addresses)) {}

void TlsListener::incomingConnection(qintptr descriptor) {
  auto socket = std::make_unique<QSslSocket>(this);
  if (!socket->setSocketDescriptor(descriptor)) {
    ::close(static_cast<int>(descriptor));
    return;
  }
  const std::string address = AddressLimits::key(socket->peerAddress());
  if (!addresses_->admit(address, AddressLimits::Clock::now())) {
    socket->abort();
    return;
  }
  // A request under way is kept whole in the socket until the server has read all of it.
  socket->setReadBufferSize(
      static_cast<qint64>(limits_.largestHead + 2 * limits_.largestBody + 4096));
  socket->setSslConfiguration(tls_);
  // The guard is attached before the handshake starts, so it is in place for the whole of it.
  new ConnectionGuard(*socket, limits_, addresses_, address);
  QSslSocket* raw = socket.release();
  // Connected before the handshake starts, so its end cannot be missed.
  connect(raw, &QSslSocket::encrypted, this, [this, raw] { addPendingConnection(raw); });
  raw->startServerEncryption();
}

}  // namespace vantry
