#pragma once

#include <QAbstractHttpServer>
#include <QHostAddress>
#include <QPointer>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "VantryCore/Identifiers.hpp"
#include "VantryCore/RelayMessages.hpp"
#include "tools/relay/AddressLimits.hpp"
#include "tools/relay/RelayLimits.hpp"

namespace vantry {

// A relay for one machine: each Mac keeps a WebSocket at /v1/macs/<mac>/socket, and phones reach
// it through the HTTPS endpoints /challenge, /unlock, /lock, /pair and /unpair under the same
// prefix. A phone's request is forwarded to its Mac's socket and answered with the Mac's matching
// result, or with an error when the Mac is offline or does not answer in time.
//
// With test switches on, /v1/test/... lets a test make the relay misbehave (drop pongs, close the
// Macs' sockets with a code, send malformed or oversized frames, stall) and read what each Mac
// sent.
class RelayServer final : public QAbstractHttpServer {
  Q_OBJECT

 public:
  struct Options {
    std::chrono::milliseconds answerTimeout{10000};
    bool testSwitches = false;
    // How many Macs that went offline are remembered (their last state, for the phone's
    // challenge); the one offline longest is forgotten first.
    std::size_t offlineMacs = 1000;
    RelayLimits limits;
  };

  explicit RelayServer(Options options, QObject* parent = nullptr);
  ~RelayServer() override;

  // Listens for TLS connections; gives the port, or 0 when it cannot listen there.
  quint16 listen(const QHostAddress& address, quint16 port, const QSslConfiguration& tls);

 protected:
  bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
  void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

 private:
  class Exchange;
  struct MacLine;

  void acceptWebSockets();
  void adopt(std::unique_ptr<QWebSocket> socket);
  void receiveFromMac(const MacID& mac, QWebSocket* socket, const QString& text);
  void macSocketClosed(const MacID& mac, QWebSocket* socket);
  void send(MacLine& macLine, const QString& text);

  void answerChallenge(const MacID& mac, std::shared_ptr<Exchange> exchange);
  void forward(const MacID& mac, std::string kind, const QByteArray& body,
               std::shared_ptr<Exchange> exchange);
  bool handleTestSwitch(const QString& name, const QHttpServerRequest& request,
                        std::shared_ptr<Exchange> exchange);

  // A Mac has a line from its first socket on; a phone's request never makes one.
  MacLine& open(const MacID& mac);
  MacLine* find(const MacID& mac);
  void keepOfflineLinesBounded();

  Options options_;
  std::shared_ptr<AddressLimits> addresses_;
  QTimer forgetAddresses_;
  QPointer<QTcpSocket> upgrading_;  // the connection being handed to the WebSocket side
  std::map<std::string, std::unique_ptr<MacLine>> macs_;  // by the Mac's lower-case identifier
  std::uint64_t offlineOrder_ = 0;
  bool dropsPongs_ = false;
  bool stalls_ = false;
};

}  // namespace vantry
