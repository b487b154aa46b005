/*
 * Relays between phones, which send HTTPS requests, and Macs, which each keep a WebSocket open. A
 * phone's change request is decoded, filed in its Mac's line under a key and sent down the socket;
 * the Mac's result carries the same identifying values, so its key finds the phones to answer. If
 * no result comes, the closing socket or a timer answers instead. A challenge is answered straight
 * from the last state the Mac announced. Requests are charged to the client address before they
 * are routed, and the address table is shared with the listener and its connection guards.
 */
#include "tools/relay/RelayServer.hpp"

#include <fmt/format.h>

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>
#include <cstdio>
#include <deque>
#include <nlohmann/json.hpp>

#include "VantryCore/Base64URL.hpp"
#include "tools/relay/ConnectionGuard.hpp"
#include "tools/relay/TlsListener.hpp"

namespace vantry {
namespace {

using Status = QHttpServerResponder::StatusCode;

// The parts of /v1/macs/<mac>/<endpoint>, or none.
struct MacPath {
  MacID mac;
  QString endpoint;
};
// Splitting "/v1/macs/M/unlock" gives five parts, the first one empty because of the leading
// slash. A trailing slash would add a sixth, and the path would be refused.
std::optional<MacPath> macPath(const QString& path) {
  const QStringList parts = path.split('/');
  if (parts.size() != 5 || !parts[0].isEmpty() || parts[1] != "v1" || parts[2] != "macs") {
    return std::nullopt;
  }
  auto mac = MacID::fromLowercased(parts[3].toStdString());
  if (!mac) {
    return std::nullopt;
  }
  return MacPath{*mac, parts[4]};
}

std::string errorBody(std::string_view error, std::string_view detail = {}) {
  nlohmann::json body{{"error", error}};
  if (!detail.empty()) {
    body["detail"] = detail;
  }
  return body.dump();
}

// The key that pairs a forwarded request with the Mac's answer: its kind and what identifies it.
std::string signedKey(std::string_view kind, const Challenge& challenge,
                      const SignatureBytes& signature) {
  // Identical requests get the same key on purpose: one result from the Mac then answers them all.
  return fmt::format("{}:{}:{}", kind, challenge.base64URL(), Base64URL::encode(signature));
}
// The proof is left out of the key because the lookup for a result has just the public key to go
// by.
std::string pairKey(const PublicKeyBytes& publicKey) {
  return fmt::format("pair:{}", Base64URL::encode(publicKey));
}

// The answer that a Mac's result message gives, by the key of the request it answers.
std::optional<std::string> resultKey(const MacMessage& message) {
  struct Visitor {
    // An announced state answers no request, so it has no key.
    std::optional<std::string> operator()(const MacMessage::State&) const { return std::nullopt; }
    std::optional<std::string> operator()(const MacMessage::UnlockResult& r) const {
      return signedKey("unlock", r.challenge, r.signature);
    }
    std::optional<std::string> operator()(const MacMessage::LockResult& r) const {
      return signedKey("lock", r.challenge, r.signature);
    }
    std::optional<std::string> operator()(const MacMessage::UnpairResult& r) const {
      return signedKey("unpair", r.challenge, r.signature);
    }
    std::optional<std::string> operator()(const MacMessage::PairResult& r) const {
      return pairKey(r.publicKey);
    }
  };
  return std::visit(Visitor{}, message.value);
}

std::string_view typeName(const MacMessage& message) {
  // Picked by the index of the variant's held alternative, so this list has to follow the order in
  // which MacMessage declares its alternatives.
  static constexpr std::array<std::string_view, 5> names{"state", "unlockResult", "lockResult",
                                                         "pairResult", "unpairResult"};
  return names[message.value.index()];
}

// Passed through %s, so a percent sign in a client's path is printed as it stands and not read as
// a format.
void note(const std::string& line) { std::fprintf(stderr, "relay: %s\n", line.c_str()); }

// Told as Qt's server tells the requests it hands to its WebSocket side: any other request with
// an Upgrade header is answered as usual.
bool isWebSocketUpgrade(const QHttpServerRequest& request) {
  // Connection may hold a list, such as "keep-alive, Upgrade", so it is searched; Upgrade has to
  // be the one word.
  return request.value("connection").toLower().contains("upgrade") &&
         request.value("upgrade").compare("websocket", Qt::CaseInsensitive) == 0;
}

// Enough of what a Mac sent for a test to follow the exchange, however long the socket lives.
constexpr std::size_t receivedKept = 256;

}  // namespace

// One phone request waiting for its answer. Answered exactly once; a phone that went away in the
// meantime is answered by nobody.
class RelayServer::Exchange {
 public:
  Exchange(const QHttpServerRequest& request, QTcpSocket* socket)
      : socket_(socket), responder_(makeResponder(request, socket)) {}

  // The responder doubles as the flag: both answer methods reset it, and a later call finds it
  // gone and does nothing.
  bool isAnswered() const { return !responder_.has_value(); }

  void answer(Status status, const std::string& body) {
    if (!responder_) {
      return;
    }
    // The pointer is null once the phone's connection is destroyed. The exchange still counts as
    // answered then, so the timer in forward leaves it alone.
    if (socket_) {
      responder_->write(QByteArray::fromStdString(body), "application/json", status);
      // Tells the guard that one request fewer is pending, which lets it start the idle deadline
      // for the connection again.
      ConnectionGuard::answered(socket_);
    }
    responder_.reset();
  }

  void answerTooMany(std::chrono::seconds retryAfter) {
    if (!responder_) {
      return;
    }
    if (socket_) {
      const std::string body =
          errorBody("too_many_requests", "This address sends requests too fast.");
      // This overload takes the full header list, needed for Retry-After, so the content type has
      // to be given here too.
      responder_->write(QByteArray::fromStdString(body),
                        {{"Content-Type", "application/json"},
                         {"Retry-After", QByteArray::number(qint64(retryAfter.count()))}},
                        Status::TooManyRequests);
      ConnectionGuard::answered(socket_);
    }
    responder_.reset();
  }

 private:
  // Guarded because an exchange can outlive its connection: the waiting map and the timer in
  // forward both hold it while the Mac is asked.
  QPointer<QTcpSocket> socket_;
  std::optional<QHttpServerResponder> responder_;
};

// What the relay knows of one Mac. The line outlasts its sockets: a reconnecting Mac gets the same
// line back, unless it was dropped while offline.
struct RelayServer::MacLine {
  QWebSocket* socket = nullptr;    // owned by the line while open
  QPointer<QTcpSocket> transport;  // the socket's TLS connection, which holds what waits to be sent
  bool cutOff = false;             // the socket is being closed for its backlog
  // Kept when the socket closes, so that a challenge can still be answered while the Mac is away.
  std::optional<Announcement> lastState;
  // A multimap, since several phone requests may wait under one key.
  std::multimap<std::string, std::shared_ptr<Exchange>> waiting;  // by request key
  // The kinds of frame the open socket sent, for the test switches.
  std::deque<std::string> received;
  int connections = 0;
  int forwarded = 0;              // phone requests sent on to the Mac
  std::uint64_t wentOffline = 0;  // when the socket closed, in the order of such closes
};

// The address table is a shared pointer because the connection guards hold it as well and release
// their address in their destructors, whenever their sockets go.
RelayServer::RelayServer(Options options, QObject* parent)
    : QAbstractHttpServer(parent),
      options_(options),
      addresses_(std::make_shared<AddressLimits>(AddressLimits::Options{
          options.limits.connectionsPerAddress,
          {options.limits.connectionsPerSecond, options.limits.connectionBurst},
          {options.limits.requestsPerSecond, options.limits.requestBurst}})) {
  connect(this, &QAbstractHttpServer::newWebSocketConnection, this, &RelayServer::acceptWebSockets);
  // Without this sweep the table would keep an entry for each address once seen. It runs once a
  // minute.
  connect(&forgetAddresses_, &QTimer::timeout, this,
          [this] { addresses_->forgetIdle(AddressLimits::Clock::now()); });
  forgetAddresses_.start(std::chrono::seconds(60));
}

// Returns the port actually bound, which matters when the caller passes 0 and the system picks
// one; a return of 0 means that listening failed.
quint16 RelayServer::listen(const QHostAddress& address, quint16 port,
                            const QSslConfiguration& tls) {
  auto listener = std::make_unique<TlsListener>(tls, options_.limits, addresses_);
  if (!listener->listen(address, port)) {
    return 0;
  }
  const quint16 bound = listener->serverPort();
  // The server becomes the listener's parent and will delete it, so the unique_ptr gives it up
  // here.
  bind(listener.release());
  return bound;
}

RelayServer::~RelayServer() {
  // Lines hold their sockets as plain pointers, so they are deleted by hand. For a Mac that is
  // offline this deletes null, which does nothing.
  for (auto& [mac, line] : macs_) {
    delete line->socket;
  }
}

// Makes the line if there is none. Just adopt calls this, and it sets a socket at once, so a line
// without a socket has been through macSocketClosed.
RelayServer::MacLine& RelayServer::open(const MacID& mac) {
  auto& slot = macs_[mac.lowercased()];
  if (!slot) {
    slot = std::make_unique<MacLine>();
  }
  return *slot;
}

// Does not create a line, so phones asking for unknown Macs cannot make the table grow.
RelayServer::MacLine* RelayServer::find(const MacID& mac) {
  const auto found = macs_.find(mac.lowercased());
  return found == macs_.end() ? nullptr : found->second.get();
}

// Drops one line at most, which is enough because it runs after each close and a close adds one
// offline line. With a limit of 2 and lines that closed as numbers 4, 7 and 9, number 4 is erased,
// and its last state is lost with it.
void RelayServer::keepOfflineLinesBounded() {
  std::size_t offline = 0;
  auto oldest = macs_.end();
  for (auto it = macs_.begin(); it != macs_.end(); ++it) {
    if (!it->second->socket) {
      ++offline;
      if (oldest == macs_.end() || it->second->wentOffline < oldest->second->wentOffline) {
        oldest = it;
      }
    }
  }
  if (offline > options_.offlineMacs) {
    macs_.erase(oldest);
  }
}

void RelayServer::acceptWebSockets() {
  // One signal may stand for several waiting connections, so the queue is emptied.
  while (hasPendingWebSocketConnections()) {
    adopt(nextPendingWebSocketConnection());
  }
}

void RelayServer::adopt(std::unique_ptr<QWebSocket> socket) {
  const auto path = macPath(socket->requestUrl().path());
  if (!path || path->endpoint != "socket") {
    note(fmt::format("refused a socket at {}", socket->requestUrl().path().toStdString()));
    // The peer is told why before the socket goes; deleteLater takes over ownership from the
    // unique_ptr and leaves the close time to be sent.
    socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
    socket.release()->deleteLater();
    return;
  }
  MacLine& macLine = open(path->mac);
  if (macLine.socket) {
    // A Mac has one socket: a newer one replaces the one it left behind.
    QWebSocket* old = std::exchange(macLine.socket, nullptr);
    // Must come before the close: otherwise macSocketClosed could run for the old socket. Requests
    // already waiting stay in the line, and the new socket may still bring their results.
    old->disconnect(this);
    old->close(QWebSocketProtocol::CloseCodeGoingAway);
    old->deleteLater();
  }
  QWebSocket* raw = socket.release();
  // The server upgrades the connection whose request it has just handed over, in the same call.
  QPointer<QTcpSocket> transport = std::exchange(upgrading_, nullptr);
  // The remembered connection is kept just when address and port both match this socket. Otherwise
  // the pointer is cleared, and send then works without its backlog check.
  if (transport && (transport->peerAddress() != raw->peerAddress() ||
                    transport->peerPort() != raw->peerPort())) {
    transport = nullptr;
  }
  // Both are capped, because a message may be split over several frames that are small by
  // themselves.
  raw->setMaxAllowedIncomingFrameSize(options_.limits.largestFrame);
  raw->setMaxAllowedIncomingMessageSize(options_.limits.largestFrame);
  // What belongs to one socket starts afresh here: the cut-off flag and the received list. The
  // last state, the waiting requests and the counters belong to the Mac and carry over.
  macLine.socket = raw;
  macLine.transport = transport;
  macLine.cutOff = false;
  macLine.received = {};
  ++macLine.connections;
  const MacID mac = path->mac;
  note(fmt::format("mac {} connected", mac.lowercased()));
  // A Mac pings every few seconds: a socket silent for much longer has lost its Mac. Asked to
  // close, a client that does not answer is cut off at the next expiry.
  auto* idle = new QTimer(raw);
  idle->setSingleShot(true);
  // With the default of 60 seconds, a silent socket is asked to close after one minute and aborted
  // after two. The second start reuses the interval set below.
  connect(idle, &QTimer::timeout, raw, [raw, idle] {
    if (raw->state() == QAbstractSocket::ConnectedState) {
      raw->close(QWebSocketProtocol::CloseCodeGoingAway, "No frame for too long.");
      idle->start();
    } else {
      raw->abort();
    }
  });
  idle->start(options_.limits.socketIdleTimeout);
  // Restarts the countdown. It is tied to frames and not to whole messages, so a message arriving
  // in parts keeps the socket open.
  const auto frameArrived = [idle] { idle->start(); };
  connect(raw, &QWebSocket::textFrameReceived, idle, frameArrived);
  connect(raw, &QWebSocket::binaryFrameReceived, idle, frameArrived);
  connect(raw, &QWebSocket::textMessageReceived, this,
          [this, mac, raw](const QString& text) { receiveFromMac(mac, raw, text); });
  // Binary messages are read as UTF-8 and then handled just like text.
  connect(raw, &QWebSocket::binaryMessageReceived, this, [this, mac, raw](const QByteArray& data) {
    receiveFromMac(mac, raw, QString::fromUtf8(data));
  });
  // The socket is passed along so that macSocketClosed can tell whether it is still the line's
  // current one.
  connect(raw, &QWebSocket::disconnected, this, [this, mac, raw] { macSocketClosed(mac, raw); });
}

void RelayServer::receiveFromMac(const MacID& mac, QWebSocket* socket, const QString& text) {
  // While stalled, the relay takes no notice of what Macs send, pings included, so waiting phones
  // run into their time-out.
  if (stalls_) {
    return;
  }
  MacLine* found = find(mac);
  if (!found) {
    return;
  }
  MacLine& macLine = *found;
  // Records nothing unless the test switches are on. Past 256 entries the oldest one goes.
  const auto record = [&](std::string_view kind) {
    if (options_.testSwitches) {
      macLine.received.emplace_back(kind);
      if (macLine.received.size() > receivedKept) {
        macLine.received.pop_front();
      }
    }
  };
  // The ping is a bare word and no encoded message, so it has to be caught before decoding.
  if (text == "ping") {
    record("ping");
    if (!dropsPongs_) {
      send(macLine, "pong");
    }
    return;
  }
  // A frame that does not decode is logged and skipped; the socket stays open.
  const auto decoded = MacMessage::fromEncoded(text.toStdString());
  if (const auto* error = std::get_if<DecodingError>(&decoded)) {
    record("malformed");
    note(fmt::format("ignored a frame from mac {}: {}", mac.lowercased(), error->description()));
    return;
  }
  const auto& message = std::get<MacMessage>(decoded);
  record(typeName(message));
  if (const auto* state = std::get_if<MacMessage::State>(&message.value)) {
    macLine.lastState = state->announcement;
    return;
  }
  // The key is present here, because a state message, the one kind without a key, has returned
  // above.
  const auto key = resultKey(message);
  const std::string body = message.encoded();
  // If two phones sent the same unlock, both entries lie in this range and get the same body. If
  // the result comes after the time-out, the range is empty and nothing happens. The entries go
  // only after the loop, which keeps its iterator valid.
  auto [first, last] = macLine.waiting.equal_range(*key);
  for (auto it = first; it != last; ++it) {
    it->second->answer(Status::Ok, body);
  }
  macLine.waiting.erase(first, last);
}

// The line must have a socket. Text is queued on it unless too much is still unsent.
void RelayServer::send(MacLine& macLine, const QString& text) {
  // A Mac that does not read what it is sent (say, pinging without taking its pongs) is cut off
  // before its backlog grows.
  const std::size_t largestBacklog = 16 * options_.limits.largestFrame;
  // The abort is queued but has not run yet, so the socket is still there; nothing more is added
  // to it.
  if (macLine.cutOff) {
    return;
  }
  auto* tls = qobject_cast<QSslSocket*>(macLine.transport.data());
  // Adds the bytes still to be encrypted to those encrypted but not yet written out. With the
  // default frame size the limit is 16 * 4096 = 65536 bytes.
  if (tls && std::size_t(tls->bytesToWrite() + tls->encryptedBytesToWrite()) > largestBacklog) {
    macLine.cutOff = true;
    note("cut off a mac that does not read what it is sent");
    // Not at once: the caller may still use the line, which the close would take away.
    QMetaObject::invokeMethod(macLine.socket, &QWebSocket::abort, Qt::QueuedConnection);
    return;
  }
  macLine.socket->sendTextMessage(text);
}

void RelayServer::macSocketClosed(const MacID& mac, QWebSocket* socket) {
  MacLine* macLine = find(mac);
  // The line may be gone, or may already hold a newer socket; a late close of another socket must
  // not take that one offline.
  if (!macLine || macLine->socket != socket) {
    return;
  }
  note(fmt::format("mac {} disconnected (code {})", mac.lowercased(),
                   static_cast<int>(socket->closeCode())));
  macLine->socket = nullptr;
  macLine->received = {};
  // A running number instead of a clock time, so two closes cannot tie when the oldest is sought.
  macLine->wentOffline = ++offlineOrder_;
  // Deferred because this runs inside the socket's own signal.
  socket->deleteLater();
  // Phones are told at once and need not sit out the answer time-out.
  for (auto& [key, exchange] : macLine->waiting) {
    exchange->answer(Status::ServiceUnavailable,
                     errorBody("mac_offline", "The Mac went offline before it answered."));
  }
  macLine->waiting.clear();
  // Last, because it may erase this very line; macLine must not be used after it.
  keepOfflineLinesBounded();
}

bool RelayServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
  // Charged before anything is looked at, so upgrades, unknown paths and test switches cost a
  // request too.
  const auto retryAfter = addresses_->takeRequest(AddressLimits::key(socket->peerAddress()),
                                                  AddressLimits::Clock::now());
  if (isWebSocketUpgrade(request)) {
    if (retryAfter) {
      // Refused here; the server then closes the connection.
      Exchange(request, socket).answerTooMany(*retryAfter);
      // Returning false passes the request on to missingHandler, which recognises the upgrade and
      // adds no second answer.
      return false;
    }
    // Remembered for adopt, which needs the underlying connection to measure the socket's backlog.
    upgrading_ = socket;
    return true;  // left unanswered: the server hands the connection to its WebSocket side
  }
  const QString path = request.url().path();
  auto exchange = std::make_shared<Exchange>(request, socket);
  if (retryAfter) {
    exchange->answerTooMany(*retryAfter);
    return true;
  }
  if (options_.testSwitches && path.startsWith("/v1/test/")) {
    // 9 is the length of "/v1/test/", so "/v1/test/stall" leaves "stall".
    return handleTestSwitch(path.mid(9), request, exchange);
  }
  const auto target = macPath(path);
  if (!target) {
    exchange->answer(Status::NotFound, errorBody("not_found", "No such endpoint."));
    return true;
  }
  // A known endpoint with the wrong method ends in the same 404 as an unknown one.
  const bool isGet = request.method() == QHttpServerRequest::Method::Get;
  const bool isPost = request.method() == QHttpServerRequest::Method::Post;
  if (target->endpoint == "challenge" && isGet) {
    answerChallenge(target->mac, exchange);
  } else if ((target->endpoint == "unlock" || target->endpoint == "lock" ||
              target->endpoint == "unpair" || target->endpoint == "pair") &&
             isPost) {
    forward(target->mac, target->endpoint.toStdString(), request.body(), exchange);
  } else {
    exchange->answer(Status::NotFound, errorBody("not_found", "No such endpoint."));
  }
  // True means the request is taken care of, even if its answer comes later; the waiting map and
  // the timer keep the exchange alive until then.
  return true;
}

void RelayServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
  if (isWebSocketUpgrade(request)) {
    return;  // only a refused upgrade comes here, and it has its answer
  }
  Exchange(request, socket).answer(Status::NotFound, errorBody("not_found", "No such endpoint."));
}

void RelayServer::answerChallenge(const MacID& mac, std::shared_ptr<Exchange> exchange) {
  const MacLine* macLine = find(mac);
  // An open socket is not required: an offline Mac's last state is given with the online flag
  // false. A Mac not heard from yet gets 503.
  if (!macLine || !macLine->lastState) {
    exchange->answer(Status::ServiceUnavailable,
                     errorBody("no_state", "The Mac has not announced its state yet."));
    return;
  }
  const ChallengeResponse response{*macLine->lastState, macLine->socket != nullptr};
  exchange->answer(Status::Ok, response.encoded());
}

// Decodes the body before looking for the Mac, so a bad body gets 400 whether or not the Mac is
// online. The Mac is sent a message built from the decoded fields, not the phone's own bytes. A
// kind other than pair, unlock and lock is taken as unpair, so handleRequest has to admit just
// those four.
void RelayServer::forward(const MacID& mac, std::string kind, const QByteArray& body,
                          std::shared_ptr<Exchange> exchange) {
  const std::string text = body.toStdString();
  std::optional<RelayMessage> message;
  std::string key;
  std::optional<DecodingError> error;
  if (kind == "pair") {
    auto decoded = PairRequest::fromEncoded(text);
    if (auto* request = std::get_if<PairRequest>(&decoded)) {
      message = RelayMessage::pair(request->publicKey, request->proof);
      key = pairKey(request->publicKey);
    } else {
      error = std::get<DecodingError>(decoded);
    }
  } else {
    auto decoded = ChangeRequest::fromEncoded(text);
    if (auto* request = std::get_if<ChangeRequest>(&decoded)) {
      message = kind == "unlock" ? RelayMessage::unlock(request->challenge, request->signature)
                : kind == "lock" ? RelayMessage::lock(request->challenge, request->signature)
                                 : RelayMessage::unpair(request->challenge, request->signature);
      key = signedKey(kind, request->challenge, request->signature);
    } else {
      error = std::get<DecodingError>(decoded);
    }
  }
  if (error) {
    exchange->answer(Status::BadRequest, errorBody("bad_request", error->description()));
    return;
  }
  MacLine* macLine = find(mac);
  if (!macLine || !macLine->socket) {
    exchange->answer(Status::ServiceUnavailable,
                     errorBody("mac_offline", "The Mac is not connected to the relay."));
    return;
  }
  // Filed even while stalled: nothing is sent then, and the phone gets its 504 from the timer
  // below.
  macLine->waiting.emplace(key, exchange);
  if (!stalls_) {
    send(*macLine, QString::fromStdString(message->encoded()));
    ++macLine->forwarded;
  }
  // Captures the id and not the line, because the line may be erased before the timer fires and is
  // looked up again.
  QTimer::singleShot(options_.answerTimeout, this, [this, mac, key, exchange] {
    // Whoever answered has also taken the entry out of the map, so there is nothing left to clean
    // up.
    if (exchange->isAnswered()) {
      return;
    }
    exchange->answer(Status::GatewayTimeout,
                     errorBody("mac_timeout", "The Mac did not answer in time."));
    if (MacLine* macLine = find(mac)) {
      auto& waiting = macLine->waiting;
      for (auto it = waiting.begin(); it != waiting.end();) {
        // Compared by exchange and not by key, since another phone's identical request may still
        // have time left.
        it = it->second == exchange ? waiting.erase(it) : std::next(it);
      }
    }
  });
}

bool RelayServer::handleTestSwitch(const QString& name, const QHttpServerRequest& request,
                                   std::shared_ptr<Exchange> exchange) {
  const QUrlQuery query(request.url());
  // Leaving the parameter out switches on; "on=false" is the one way to switch off.
  const bool on = query.queryItemValue("on") != "false";
  if (name == "drop-pongs") {
    dropsPongs_ = on;
  } else if (name == "stall") {
    stalls_ = on;
  } else if (name == "close") {
    const int code = query.queryItemValue("code").toInt();
    for (auto& [mac, macLine] : macs_) {
      if (macLine->socket) {
        macLine->socket->close(static_cast<QWebSocketProtocol::CloseCode>(code));
      }
    }
  } else if (name == "malformed") {
    // Neither a relay message nor a frame the Mac should act on: each must be dropped quietly.
    for (auto& [mac, macLine] : macs_) {
      if (macLine->socket) {
        macLine->socket->sendTextMessage("{\"type\":\"unlock\",\"challenge\":\"short\"}");
        macLine->socket->sendTextMessage("not json");
        // The length is given because the first byte is zero and would otherwise end the string.
        macLine->socket->sendBinaryMessage(QByteArray("\x00\xff\x13", 3));
      }
    }
  } else if (name == "oversized") {
    // One text frame of the given size, far beyond any relay message.
    const QString text(query.queryItemValue("bytes").toInt(), QChar('x'));
    for (auto& [mac, macLine] : macs_) {
      if (macLine->socket) {
        macLine->socket->sendTextMessage(text);
      }
    }
  } else if (name == "macs") {
    nlohmann::json report = nlohmann::json::object();
    for (const auto& [mac, macLine] : macs_) {
      // Keyed by the Mac's id in lower case. Macs that are offline are listed too, with the counts
      // from their earlier sockets.
      report[mac] = {{"online", macLine->socket != nullptr},
                     {"connections", macLine->connections},
                     {"forwarded", macLine->forwarded},
                     {"received", macLine->received}};
    }
    exchange->answer(Status::Ok, report.dump());
    return true;
  } else {
    exchange->answer(Status::NotFound, errorBody("not_found", "No such test switch."));
    return true;
  }
  // Shared by the switches that act without reporting; macs and unknown names have returned with
  // their own answer.
  exchange->answer(Status::Ok, "{}");
  return true;
}

}  // namespace vantry
