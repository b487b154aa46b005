// The relay's limits, tried as a hostile client would against the relay process on loopback.
#include <gtest/gtest.h>

#include <QFile>
#include <QSslSocket>
#include <QWebSocket>
#include <iostream>
#include <nlohmann/json.hpp>

#include "tests/VantrykeyRelayIntegration/LiveRelay.hpp"

namespace vantry {
namespace {

const QByteArray macPath = "/v1/macs/00000000-0000-4000-8000-000000000001";
const QByteArray upgradeRequest = "GET " + macPath +
                                  "/socket HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                  "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

// One connection to the relay: TLS with the relay's certificate verified, or bare TCP. It keeps
// what the relay sent and notices when the relay closes it.
class Client {
 public:
  enum class Layer { tcp, tls };

  Client(quint16 port, Layer layer, const QString& caFile) {
    if (layer == Layer::tls) {
      auto tls = std::make_unique<QSslSocket>();
      QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
      configuration.addCaCertificates(caFile);
      tls->setSslConfiguration(configuration);
      QObject::connect(tls.get(), &QSslSocket::encrypted, [this] { open_ = true; });
      tls->connectToHostEncrypted("127.0.0.1", port);
      socket_ = std::move(tls);
    } else {
      socket_ = std::make_unique<QTcpSocket>();
      QObject::connect(socket_.get(), &QTcpSocket::connected, [this] { open_ = true; });
      socket_->connectToHost("127.0.0.1", port);
    }
    QObject::connect(socket_.get(), &QTcpSocket::readyRead, [this] {
      if (reading_) {
        received_ += socket_->readAll();
      }
    });
    QObject::connect(socket_.get(), &QTcpSocket::disconnected, [this] { closed_ = true; });
    QObject::connect(socket_.get(), &QTcpSocket::errorOccurred, [this] { closed_ = true; });
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Whether the connection (and its handshake) got through.
  bool opens() {
    waitUntil([&] { return open_ || closed_; });
    return open_ && !closed_;
  }
  void send(const QByteArray& bytes) { socket_->write(bytes); }
  // From now on nothing the relay sends is taken, so it backs up into the relay.
  void stopReading() {
    reading_ = false;
    socket_->setReadBufferSize(1);
    socket_->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
  }

  // Sends that many bytes, in copies of the block, as fast as the relay takes them, until all are
  // sent or it closes.
  void stream(qint64 bytes, const QByteArray& block = QByteArray(1 << 20, 'x')) {
    qint64 sent = 0;
    waitUntil(
        [&] {
          while (!closed_ && sent < bytes && socket_->bytesToWrite() < block.size()) {
            socket_->write(block);
            sent += block.size();
          }
          return closed_ || sent >= bytes;
        },
        std::chrono::seconds(120));
  }

  // The status of the relay's answer once its head is in, 0 when the relay closed without one.
  int status() {
    waitUntil([&] { return received_.contains("\r\n\r\n") || closed_; });
    const auto line = received_.left(received_.indexOf("\r\n")).split(' ');
    return line.size() >= 2 && line[0] == "HTTP/1.1" ? line[1].toInt() : 0;
  }
  QByteArray header(const QByteArray& name) const {
    for (const QByteArray& line : received_.left(received_.indexOf("\r\n\r\n")).split('\n')) {
      if (line.toLower().startsWith(name.toLower() + ":")) {
        return line.mid(name.size() + 1).trimmed();
      }
    }
    return {};
  }
  // Drops the answer read so far, for the next request on the connection.
  void forgetAnswer() { received_.clear(); }

  bool closes() {
    return waitUntil([&] { return closed_; });
  }
  bool isOpen() const { return open_ && !closed_; }
  void close() { socket_->abort(); }

 private:
  std::unique_ptr<QTcpSocket> socket_;
  QByteArray received_;
  bool open_ = false;
  bool closed_ = false;
  bool reading_ = true;
};

// A WebSocket at a Mac's path, as a Mac (or one posing as it) opens it.
class MacSocket {
 public:
  MacSocket(quint16 port, const QString& caFile) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(caFile);
    socket_.setSslConfiguration(tls);
    socket_.setOutgoingFrameSize(socket_.maxOutgoingFrameSize());  // a message is one frame
    QObject::connect(&socket_, &QWebSocket::textMessageReceived,
                     [this](const QString& text) { pongs_ += text == "pong"; });
    socket_.open(QUrl(QString("wss://127.0.0.1:%1%2/socket").arg(port).arg(macPath)));
  }
  bool opens() {
    return waitUntil([&] { return socket_.state() == QAbstractSocket::ConnectedState; });
  }
  // Waits for the relay to close the socket and gives its close code.
  int closeCode() {
    if (!waitUntil([&] { return socket_.state() == QAbstractSocket::UnconnectedState; })) {
      return 0;
    }
    return socket_.closeCode();
  }

  QWebSocket socket_;
  int pongs_ = 0;
};

// A sanitizer's shadow memory and quarantine of freed blocks swamp what the relay itself holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool memoryTellsWhatTheRelayHolds = false;
#else
constexpr bool memoryTellsWhatTheRelayHolds = true;
#endif

// Resident memory of a process in kilobytes: its peak (VmHWM) or now (VmRSS).
long memoryKilobytes(qint64 pid, const QByteArray& field) {
  QFile status(QString("/proc/%1/status").arg(pid));
  status.open(QIODevice::ReadOnly);
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith(field + ":")) {
      return line.mid(field.size() + 1).trimmed().split(' ').first().toLong();
    }
  }
  return -1;
}

class RelayLimitsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { SuiteCertificates::make(); }
  static void TearDownTestSuite() { SuiteCertificates::remove(); }
  static QString caFile() { return QString::fromStdString(SuiteCertificates::caFile()); }

  void start(const QStringList& options = {}, bool testSwitches = true) {
    relay.start(SuiteCertificates::folder(), 0, options, testSwitches);
  }
  Client connect(Client::Layer layer = Client::Layer::tls) {
    return Client(relay.port(), layer, caFile());
  }

  RelayProcess relay;
};

struct OversizedCase {
  const char* name;
  QByteArray bytes;
  int status;
};

// Refused from what the head says, or as soon as the body grows past its cap, and the
// connection closed: the relay never holds more than the caps.
TEST_F(RelayLimitsTest, OversizedRequestsAreRefusedBeforeTheyAreRead) {
  start();
  const QByteArray post = "POST " + macPath + "/unlock HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const OversizedCase cases[] = {
      {"a Content-Length over the cap", post + "Content-Length: 104857600\r\n\r\n", 413},
      {"a chunked body that grows past the cap",
       post + "Transfer-Encoding: chunked\r\n\r\n1000\r\n" + QByteArray(4096, 'x') + "\r\n8\r\n",
       413},
      {"headers that do not end within the cap",
       "GET " + macPath + "/challenge HTTP/1.1\r\nX-Padding: " + QByteArray(20000, 'x'), 431},
  };
  for (const auto& row : cases) {
    Client client = connect();
    ASSERT_TRUE(client.opens()) << row.name;
    client.send(row.bytes);
    EXPECT_EQ(client.status(), row.status) << row.name;
    EXPECT_EQ(client.header("Connection"), "close") << row.name;
    EXPECT_TRUE(client.closes()) << row.name;
  }
  // The largest body that fits is read and judged as any other.
  Client fits = connect();
  ASSERT_TRUE(fits.opens());
  fits.send(post + "Content-Length: 4096\r\n\r\n" + QByteArray(4096, ' '));
  EXPECT_EQ(fits.status(), 400);
}

// Not an upgrade without the connection's consent: such a request is answered as any other.
TEST_F(RelayLimitsTest, AnUpgradeHeaderAloneIsAnsweredAsAnyRequest) {
  start();
  Client client = connect();
  ASSERT_TRUE(client.opens());
  client.send("GET " + macPath +
              "/socket HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n\r\n");
  EXPECT_EQ(client.status(), 404);
}

// The frame cap fits every message of the protocol; a frame above it ends the socket with 1009.
TEST_F(RelayLimitsTest, AFrameOverTheCapClosesTheSocketWith1009) {
  start();
  MacSocket fits(relay.port(), caFile());
  ASSERT_TRUE(fits.opens());
  fits.socket_.sendBinaryMessage(QByteArray(4096, 'x'));
  fits.socket_.sendTextMessage("ping");
  ASSERT_TRUE(waitUntil([&] { return fits.pongs_ == 1; }));

  MacSocket over(relay.port(), caFile());
  ASSERT_TRUE(over.opens());
  over.socket_.sendBinaryMessage(QByteArray(4097, 'x'));
  EXPECT_EQ(over.closeCode(), 1009);
}

// What one 100 MB frame or body costs the relay: its peak resident memory grows by the few
// buffers of one connection, not by the attack's size.
TEST_F(RelayLimitsTest, HundredMegabytesOfFrameOrBodyLeaveTheRelaySmall) {
  constexpr qint64 hundredMegabytes = 100 << 20;
  constexpr long allowedGrowthKilobytes = 32 << 10;
  for (const char* attack : {"frame", "body"}) {
    start();
    {
      // Warm up the paths the attack takes, so that their first use is not counted.
      MacSocket warm(relay.port(), caFile());
      ASSERT_TRUE(warm.opens());
    }
    const long before = memoryKilobytes(relay.pid(), "VmHWM");
    if (attack == std::string("frame")) {
      MacSocket socket(relay.port(), caFile());
      ASSERT_TRUE(socket.opens());
      socket.socket_.sendBinaryMessage(QByteArray(hundredMegabytes, 'x'));
      // Closed; its 1009 may be lost to the reset that closing with unread bytes sends.
      EXPECT_NE(socket.closeCode(), 0);
    } else {
      Client client = connect();
      ASSERT_TRUE(client.opens());
      client.send("POST " + macPath + "/unlock HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                  QByteArray::number(hundredMegabytes) + "\r\n\r\n");
      client.stream(hundredMegabytes);
      EXPECT_TRUE(client.closes());
    }
    const long after = memoryKilobytes(relay.pid(), "VmHWM");
    std::cout << "100 MB " << attack << ": relay peak resident memory " << before << " kB before, "
              << after << " kB after, now " << memoryKilobytes(relay.pid(), "VmRSS") << " kB\n";
    RecordProperty(std::string(attack) + "_peak_kb_before", std::to_string(before));
    RecordProperty(std::string(attack) + "_peak_kb_after", std::to_string(after));
    if (memoryTellsWhatTheRelayHolds) {
      EXPECT_LT(after - before, allowedGrowthKilobytes) << attack;
    }
    relay.kill();
  }
}

struct SlowCase {
  const char* name;
  Client::Layer layer;
  QByteArray bytes;  // sent, and then nothing more
  int status;        // of the relay's answer before it closes; 0 for none
};

TEST_F(RelayLimitsTest, SlowClientsAreCutOff) {
  start({"--tls-handshake-timeout-ms", "300", "--request-timeout-ms", "300", "--idle-timeout-ms",
         "300", "--socket-idle-timeout-ms", "300"});
  const SlowCase cases[] = {
      {"a TLS handshake that never starts", Client::Layer::tcp, "", 0},
      {"a TLS handshake that stops after its first bytes", Client::Layer::tcp,
       QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), 0},
      {"a connection that never sends a request", Client::Layer::tls, "", 0},
      {"headers that stop coming", Client::Layer::tls,
       "GET " + macPath + "/challenge HTTP/1.1\r\nHost: 127.0.0.1\r\n", 408},
      {"an upgrade that never completes", Client::Layer::tls,
       "GET " + macPath + "/socket HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n", 408},
      {"a body that stops coming", Client::Layer::tls,
       "POST " + macPath + "/unlock HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{",
       408},
  };
  for (const auto& row : cases) {
    Client client = connect(row.layer);
    ASSERT_TRUE(client.opens()) << row.name;
    client.send(row.bytes);
    EXPECT_TRUE(client.closes()) << row.name;
    EXPECT_EQ(client.status(), row.status) << row.name;
  }
  // A Mac's socket that goes silent is closed as gone away.
  MacSocket silent(relay.port(), caFile());
  ASSERT_TRUE(silent.opens());
  EXPECT_EQ(silent.closeCode(), 1001);
}

// Qt's own TLS server stops accepting while thirty handshakes are under way.
TEST_F(RelayLimitsTest, SilentHandshakesDoNotHoldUpOtherClients) {
  start({"--tls-handshake-timeout-ms", "600000"});
  std::vector<std::unique_ptr<Client>> silent;
  for (int n = 0; n < 40; ++n) {
    silent.push_back(std::make_unique<Client>(relay.port(), Client::Layer::tcp, caFile()));
    ASSERT_TRUE(silent.back()->opens());
  }
  Client phone = connect();
  ASSERT_TRUE(phone.opens());
  phone.send("GET " + macPath + "/challenge HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(phone.status(), 503);
  // Answered while every silent handshake is still waiting, not once they were dropped.
  EXPECT_TRUE(std::all_of(silent.begin(), silent.end(),
                          [](const auto& client) { return client->isOpen(); }));
}

TEST_F(RelayLimitsTest, EachAddressIsHeldToItsShareOfConnectionsAndItsRates) {
  start({"--max-connections-per-address", "3", "--request-burst", "3", "--requests-per-second",
         "0.01"});
  // The Mac's upgrade is the first of the three requests allowed at once.
  MacSocket mac(relay.port(), caFile());
  ASSERT_TRUE(mac.opens());
  const QByteArray challenge = "GET " + macPath + "/challenge HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  Client phone = connect();
  ASSERT_TRUE(phone.opens());
  for (int request = 0; request < 2; ++request) {
    phone.send(challenge);
    EXPECT_EQ(phone.status(), 503) << request;
    phone.forgetAnswer();
  }
  phone.send(challenge);
  EXPECT_EQ(phone.status(), 429);
  EXPECT_GE(phone.header("Retry-After").toInt(), 1);
  // A Mac's socket is refused the same way, before its upgrade.
  Client upgrade = connect();
  ASSERT_TRUE(upgrade.opens());
  upgrade.send(upgradeRequest);
  EXPECT_EQ(upgrade.status(), 429);
  EXPECT_TRUE(upgrade.closes());

  // Three connections are held (the refused upgrade's may take a moment to be let go); a fourth
  // is refused before its handshake, until one closes.
  std::unique_ptr<Client> third;
  ASSERT_TRUE(waitUntil([&] {
    third = std::make_unique<Client>(relay.port(), Client::Layer::tls, caFile());
    return third->opens();
  }));
  EXPECT_FALSE(connect().opens());
  mac.socket_.abort();
  EXPECT_TRUE(waitUntil([&] { return connect().opens(); }));

  // Connections opened too fast are refused the same way, however few are held.
  relay.kill();
  start({"--connection-burst", "2", "--connections-per-second", "0.01"});
  for (int opened = 0; opened < 2; ++opened) {
    EXPECT_TRUE(connect().opens()) << opened;
  }
  EXPECT_FALSE(connect().opens());
}

TEST_F(RelayLimitsTest, AMacThatDoesNotTakeItsPongsIsCutOff) {
  start({}, false);
  Client mac = connect();
  ASSERT_TRUE(mac.opens());
  mac.send(upgradeRequest);
  ASSERT_EQ(mac.status(), 101);
  mac.stopReading();
  // "ping" in a text frame, masked with a zero key as a client must.
  const QByteArray ping("\x81\x84\x00\x00\x00\x00ping", 10);
  mac.stream(qint64(64) << 20, ping.repeated(100000));
  EXPECT_TRUE(mac.closes());
}

// The kinds of frame a Mac sent are kept only with the test switches on, only the latest, and
// only while its socket is open.
TEST_F(RelayLimitsTest, WhatAMacSentIsBoundedAndGoneWithItsSocket) {
  start();
  RelayClient phone(caFile().toStdString(), std::chrono::seconds(20));
  const auto seen = [&] {
    const RelayReply reply = phone.get(relay.baseURL() + "/v1/test/macs");
    return nlohmann::json::parse(reply.body)["00000000-0000-4000-8000-000000000001"];
  };
  constexpr int pings = 1000;
  {
    MacSocket mac(relay.port(), caFile());
    ASSERT_TRUE(mac.opens());
    for (int ping = 0; ping < pings; ++ping) {
      mac.socket_.sendTextMessage("ping");
    }
    ASSERT_TRUE(waitUntil([&] { return mac.pongs_ == pings; }));
    EXPECT_LE(seen()["received"].size(), 256u);
  }
  ASSERT_TRUE(waitUntil([&] { return !seen()["online"].get<bool>(); }));
  EXPECT_TRUE(seen()["received"].empty());
}

// Without the test switches nothing is kept per frame: a Mac's pings cost no memory.
TEST_F(RelayLimitsTest, PingsCostNoMemoryWithoutTheTestSwitches) {
  if (!memoryTellsWhatTheRelayHolds) {
    GTEST_SKIP() << "resident memory is not the relay's own under a sanitizer";
  }
  start({}, false);
  MacSocket mac(relay.port(), caFile());
  ASSERT_TRUE(mac.opens());
  const auto ping = [&](int count) {
    const int before = mac.pongs_;
    for (int n = 0; n < count; ++n) {
      mac.socket_.sendTextMessage("ping");
    }
    return waitUntil([&] { return mac.pongs_ == before + count; }, std::chrono::seconds(120));
  };
  ASSERT_TRUE(ping(10000));  // the relay's buffers reach their working size
  const long before = memoryKilobytes(relay.pid(), "VmRSS");
  constexpr int pings = 300000;
  ASSERT_TRUE(ping(pings));
  const long after = memoryKilobytes(relay.pid(), "VmRSS");
  std::cout << pings << " pings: relay resident memory " << before << " kB before, " << after
            << " kB after\n";
  // Thirty bytes kept per ping would be 9 MB.
  EXPECT_LT(after - before, 3 << 10);
}

}  // namespace
}  // namespace vantry
