#pragma once

#include <QObject>
#include <QSettings>
#include <QUuid>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "Platform/Log/Logger.hpp"
#include "VantryCore/Bytes.hpp"
#include "VantryCore/ChangeAction.hpp"
#include "VantryCore/PairingProof.hpp"
#include "VantryCore/RelayMessages.hpp"
#include "VantryCore/RelayURLs.hpp"
#include "VantryStore/PhoneKeyStore.hpp"
#include "Vantrykey/Clock.hpp"
#include "Vantrykey/NetworkPathMonitor.hpp"
#include "Vantrykey/RelayLink/ChangeOutcome.hpp"
#include "Vantrykey/RelayLink/LinkKeys.hpp"
#include "Vantrykey/RelayLink/RateLimitedLog.hpp"
#include "Vantrykey/RelayLink/RelayConnection.hpp"
#include "Vantrykey/TelemetryChannel.hpp"
#include "Vantrykey/VantryModel.hpp"
#include "Vantrykey/WebSocketTask.hpp"

namespace vantry {

// The application's one connection to the relay. It keeps a WebSocket open, proves every few
// seconds that the relay still answers, reconnects with a growing delay when the socket breaks,
// announces the lock and its challenges, and answers the phone's requests: signed unlock, lock
// and unpair (checked against the paired phone's key and the current challenge, then applied
// through the model), and pair (judged against the open pairing session). Main thread only.
//
// Its jobs each have a file of their own beside this one: the connection and its keep-alive
// (Connecting.cpp), the dispatch of what arrives and the announcements (Dispatch.cpp), the
// change requests (ChangeRequests.cpp), pairing (Pairing.cpp) and the keys (LinkKeys).
class RelayLink final : public QObject {
  Q_OBJECT

 public:
  // The system facilities the link runs on; each must outlive the link.
  struct Platform {
    Clock& clock;
    WebSocketSession& session;
    NetworkPathMonitor& pathMonitor;
    WakeNotifier& wake;
    QSettings& defaults;  // the user defaults: the Mac's identifier and the phone's key
    std::function<std::optional<std::string>()> localizedHostName;
    std::function<TimePoint()> wallClock = &secondsSinceReferenceDate;
    // Where the phone's key is kept: the user defaults when none is given.
    PhoneKeyStore* phoneKeys = nullptr;
  };

  static constexpr Clock::Duration keepAliveInterval = std::chrono::seconds(5);
  static constexpr Clock::Duration pongTimeout = std::chrono::seconds(5);

  // Reads the Mac's identifier and the phone's key; opens nothing. relayBaseURL is the relay
  // setting: an https URL with a host, else the link logs it and stays waiting.
  RelayLink(VantryModel& model, Platform platform, std::string relayBaseURL,
            TelemetryChannel telemetry = {}, std::shared_ptr<LogSink> logSink = systemLogSink(),
            QObject* parent = nullptr);
  ~RelayLink() override;

  // Ends the link for good: closes the socket and wakes every task, which then ends as soon as
  // the event loop runs; nothing starts again. The application quits after this, once
  // runningTasks() is 0, so that no task is left suspended.
  void stop();

  // Once, after the model's start: observes wake and the network path, follows the model and
  // opens the first socket.
  void start();

  const MacID& mac() const { return keys_.mac(); }
  const Connection& connection() const { return connection_; }
  bool isPaired() const { return keys_.phoneKey().has_value(); }
  const std::optional<PairingSession>& pairing() const { return pairing_; }

  // Opens a pairing session unless pairing is refused or a session is still waiting.
  void beginPairing();
  // Ends the open session (the pairing window closed).
  void endPairing() { setPairing(std::nullopt); }
  // What forbids a new pairing now, or none.
  std::optional<PairingRefusal> pairingRefusal() const;

  // How many of the link's tasks are under way (loops, time-outs, sends, the reconnection, the
  // change requests): it goes back to a few once the link is settled, and to 0 once it is gone.
  std::size_t runningTasks() const { return *taskCount_; }

  // Seconds since 2001-01-01T00:00:00Z, the time of a lock made from the phone.
  static TimePoint secondsSinceReferenceDate();

 signals:
  void connectionChanged();
  void isPairedChanged();
  void pairingChanged();

 private:
  using Weak = std::weak_ptr<RelayLink*>;
  using Socket = std::shared_ptr<WebSocketTask>;
  class TaskGuard;

  // The connection and its keep-alive.
  void connect(std::string_view reason);
  void connectionLost(const Socket& socket, const std::string& reason);
  void ping(const Socket& socket);
  void pong();
  void send(const Socket& socket, std::string text);
  static std::string failureText(const WebSocketTask& socket, const WebSocketFailure& failure);
  static QCoro::Task<> receiveLoop(Weak weak, TaskGuard guard, Socket socket);
  static QCoro::Task<> keepAliveLoop(Weak weak, TaskGuard guard, Socket socket,
                                     std::stop_token stop);
  static QCoro::Task<> pingTimeout(Weak weak, TaskGuard guard, Socket socket, QUuid ping,
                                   std::stop_token stop);
  static QCoro::Task<> reconnectAfter(Weak weak, TaskGuard guard, Clock::Duration delay,
                                      std::stop_token stop);
  static QCoro::Task<> sendAfter(Weak weak, TaskGuard guard,
                                 std::shared_ptr<QCoro::Task<>> previous, Socket socket,
                                 std::string text);

  // What arrives, and what the link tells the phone.
  void handle(const WebSocketMessage& message, const Socket& socket);
  // Answers the phone on the current socket; without one the answer is dropped, with a log line
  // naming the request (the phone learns the state from the next announcement).
  void sendResult(const MacMessage& result, std::string_view request);
  void announceState();
  std::optional<Announcement> currentAnnouncement() const;
  void followModel();

  // The change requests. Judges one signed request: verifies it, applies it through the model
  // when it passes, then answers the phone, reports and logs the outcome.
  static QCoro::Task<> judgeChange(Weak weak, TaskGuard guard, ChangeSignature::Action action,
                                   Challenge challenge, SignatureBytes signature);
  // The refusal that the checks give before anything is applied, or none when all pass.
  std::optional<ChangeOutcome> verifyChange(ChangeSignature::Action action,
                                            const Challenge& challenge,
                                            const SignatureBytes& signature) const;
  // What applying a verified request gives; none when the link went away meanwhile.
  static QCoro::Task<std::optional<ChangeOutcome>> applyChange(Weak weak,
                                                               ChangeSignature::Action action,
                                                               Challenge challenge,
                                                               SignatureBytes signature);
  void answerChange(ChangeSignature::Action action, const Challenge& challenge,
                    const SignatureBytes& signature, ChangeOutcome outcome,
                    Clock::Duration started);

  // Pairing, and the phone's key it keeps.
  void handlePair(const PublicKeyBytes& publicKey, const ProofBytes& proof);
  // Hands a phone key that the user defaults held before a store service kept the key to that
  // service, once the state lets it pair; while it does not, says why.
  void carrySettingsPhoneKey();
  // False when the phone key store refuses.
  bool storePhoneKey(const Bytes& key);
  bool forgetPhoneKey(const SignedChange& unpair);

  void setConnection(Connection connection);
  void setPairing(std::optional<PairingSession> pairing);
  TaskGuard guard() const;

  Connection connection_ = Connection::connecting();
  std::optional<PairingSession> pairing_;
  VantryModel& model_;
  Challenge standIn_;
  Platform platform_;
  LinkKeys keys_;
  std::optional<Relay> relay_;
  std::string relayBaseURL_;
  Socket socket_;
  std::stop_source socketStop_;  // ends the loops and time-outs of the current socket
  std::optional<Announcement> sent_;
  std::shared_ptr<QCoro::Task<>> sendTail_;
  std::optional<QUuid> pendingPing_;
  std::int64_t failures_ = 0;
  std::optional<std::stop_source> retry_;
  std::int64_t judgingChanges_ = 0;
  bool settingsKeyRefused_ = false;  // the user has been told why the old key waits
  Observation wakeObserver_;
  Observation pathObserver_;
  TelemetryChannel telemetry_;
  Logger logger_;
  // Ignored frames and refused requests: a relay or a peer that floods them cannot fill the log.
  RateLimitedLog unwanted_{logger_};
  std::shared_ptr<std::size_t> taskCount_ = std::make_shared<std::size_t>(0);
  // The tasks hold the link weakly through this: they find it gone once the destructor began.
  std::shared_ptr<RelayLink*> anchor_ = std::make_shared<RelayLink*>(this);
};

}  // namespace vantry
