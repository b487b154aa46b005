#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "Vantrykey/QtClock.hpp"
#include "Vantrykey/QtWebSocketSession.hpp"
#include "Vantrykey/RelayLink/RelayLink.hpp"
#include "tests/Support/RecordingLogSink.hpp"
#include "tests/Vantrykey/ModelFixture.hpp"
#include "tests/VantrykeyRelay/FakeSystemEvents.hpp"
#include "tools/phone/RelayClient.hpp"

namespace vantry {

// Runs the main loop until the condition holds or the time is up; tells whether it holds.
template <class Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  QDeadlineTimer deadline(timeout.count());
  while (!condition()) {
    if (deadline.hasExpired()) {
      return false;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// A test suite's throw-away authority and 127.0.0.1 certificate for the relay: made when the
// suite starts, removed when it ends.
class SuiteCertificates {
 public:
  static void make() {
    folder_ = std::make_unique<QTemporaryDir>();
    QProcess make;
    make.start("bash", {VANTRY_MAKE_CERTS, folder_->path()});
    ASSERT_TRUE(make.waitForFinished(30000) && make.exitCode() == 0)
        << make.readAllStandardError().toStdString();
  }
  static void remove() { folder_.reset(); }
  static QString folder() { return folder_->path(); }
  static std::string caFile() { return folder_->filePath("ca.pem").toStdString(); }

 private:
  static inline std::unique_ptr<QTemporaryDir> folder_;
};

// The local relay, run as its own process on loopback TLS, with its test switches on unless told.
class RelayProcess {
 public:
  void start(const QString& certificates, quint16 port = 0, const QStringList& options = {},
             bool testSwitches = true) {
    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_->start(VANTRY_RELAY_TOOL,
                    QStringList{"--cert", certificates + "/server.pem", "--key",
                                certificates + "/server-key.pem", "--port", QString::number(port),
                                "--answer-timeout-ms", "8000"} +
                        (testSwitches ? QStringList{"--test-switches"} : QStringList{}) + options);
    ASSERT_TRUE(process_->waitForStarted());
    ASSERT_TRUE(waitUntil([&] { return process_->canReadLine(); }, std::chrono::seconds(10)));
    const QString line = QString::fromUtf8(process_->readLine()).trimmed();
    ASSERT_TRUE(line.startsWith("listening on ")) << line.toStdString();
    port_ = line.mid(13).toUShort();
  }
  void kill() {
    process_->kill();
    process_->waitForFinished();
  }
  ~RelayProcess() {
    if (process_ && process_->state() != QProcess::NotRunning) {
      kill();
    }
  }
  quint16 port() const { return port_; }
  qint64 pid() const { return process_->processId(); }
  std::string baseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<QProcess> process_;
  quint16 port_ = 0;
};

struct PhoneRun {
  int exitCode;
  std::string out;
  std::string err;
};

// The real link with real time, TLS sockets and user defaults, on a model with a fake
// configuration store, against the local relay and the phone simulator.
class LiveRelayTest : public ModelTest {
 protected:
  static void SetUpTestSuite() { SuiteCertificates::make(); }
  static void TearDownTestSuite() { SuiteCertificates::remove(); }
  static QString certificates() { return SuiteCertificates::folder(); }
  static std::string caFile() { return SuiteCertificates::caFile(); }

  QTemporaryDir folder;
  QSettings defaults{folder.filePath("defaults.ini"), QSettings::IniFormat};
  QtClock clock;
  QtWebSocketSession session{caFile()};
  FakeNetworkPathMonitor path;
  FakeWakeNotifier wakes;
  RelayProcess relay;
  RelayClient client{caFile(), std::chrono::seconds(20)};
  std::unique_ptr<RelayLink> link;
  std::string macText;  // the link's Mac, also once the link is gone

  void SetUp() override {
    relay.start(certificates());
    store.stored = configured(VantryState::initial());
    model.start();
    settle();
    link = std::make_unique<RelayLink>(
        model,
        RelayLink::Platform{clock, session, path, wakes, defaults,
                            [] { return std::optional<std::string>("Test Mac"); }},
        relay.baseURL(), telemetry.channel(), log);
    macText = link->mac().lowercased();
    link->start();
    ASSERT_TRUE(isConnected()) << testing::PrintToString(relayLog());
  }

  // The link's last tasks end on the main loop once it is gone: let them, and the model's chain.
  void TearDown() override {
    link.reset();
    settle();
  }

  bool isConnected() {
    return waitUntil([&] { return link->connection() == Connection::connected(); });
  }
  bool isLocked() const {
    return model.stored().present() && model.stored().present()->state.lock().isLocked();
  }

  // Runs the phone simulator while the link keeps running.
  PhoneRun phone(QStringList arguments, const QString& dir = {}) {
    QProcess process;
    arguments = QStringList{"--relay", QString::fromStdString(relay.baseURL()),
                            "--ca",    QString::fromStdString(caFile()),
                            "--dir",   dir.isEmpty() ? folder.filePath("phone") : dir} +
                arguments;
    process.start(VANTRY_PHONE_TOOL, arguments);
    process.waitForStarted();
    waitUntil([&] { return process.state() == QProcess::NotRunning; }, std::chrono::seconds(30));
    return {process.exitCode(), process.readAllStandardOutput().trimmed().toStdString(),
            process.readAllStandardError().trimmed().toStdString()};
  }

  void pairPhone() {
    link->beginPairing();
    ASSERT_TRUE(link->pairing());
    const auto& code = std::get<PairingSession::Waiting>(link->pairing()->state()).code;
    const PhoneRun paired = phone({"pair", QString::fromStdString(code.string())});
    ASSERT_EQ(paired.exitCode, 0) << paired.err;
    EXPECT_EQ(paired.out, "paired with Test Mac");
    EXPECT_TRUE(link->isPaired());
  }

  // What the relay saw from this Mac: the kinds of frame in order, and its connections.
  nlohmann::json seenByRelay() { return relayTable(relay)[macText]; }
  // Every Mac the relay keeps a line for, by its identifier.
  nlohmann::json relayTable(const RelayProcess& server) {
    const RelayReply reply = client.get(server.baseURL() + "/v1/test/macs");
    return nlohmann::json::parse(reply.body);
  }
  void testSwitch(const std::string& query) {
    const RelayReply reply = client.post(relay.baseURL() + "/v1/test/" + query, "");
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  std::vector<std::string> relayLog() const { return log->messages("relay"); }
  bool logged(std::string_view part) const {
    const auto lines = relayLog();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(part) != std::string::npos;
    });
  }
};

}  // namespace vantry
