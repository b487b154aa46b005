/*
 * Keeps one WebSocket to the relay open, tells the relay the current lock state and carries out
 * what the paired phone asks for. connect() replaces the socket and starts its receive and
 * keep-alive loops; a loss leads through connectionLost() and reconnectAfter() back to connect().
 * Received frames go to handle(), which pairs at once or starts judgeChange() to verify, apply and
 * answer a signed change. The coroutines run unawaited and may outlive the link, so they hold a
 * weak anchor and check it, and often the current socket too, after waiting. start() sets this
 * going and stop() ends it for good.
 */
#include "Vantrykey/RelayLink.hpp"

#include <fmt/format.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <chrono>

#include "VantryCore/ASCIICase.hpp"
#include "VantryCore/Base64URL.hpp"
#include "VantryCore/ChangeSignature.hpp"
#include "VantryCore/PairingCode.hpp"
#include "Vantrykey/MainThread.hpp"
#include "Vantrykey/SettingsPhoneKeyStore.hpp"

namespace vantry {
namespace {

using Action = ChangeSignature::Action;

constexpr auto macIDKey = "vantry.macID";
constexpr int goingAway = 1001;
constexpr std::int64_t longestDelaySeconds = 30;

std::optional<std::string> readText(QSettings& defaults, const char* key) {
  const QVariant value = defaults.value(key);
  if (!value.isValid()) {
    return std::nullopt;
  }
  return value.toString().toStdString();
}

// The stored identifier in either case, or a new random one, stored in lower case.
MacID readOrMakeMac(QSettings& defaults) {
  // A stored text that is not a valid identifier is treated like a missing one: a new identifier
  // is made and overwrites it.
  if (const auto text = readText(defaults, macIDKey)) {
    std::string lowered = *text;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return asciiLowercased(c); });
    if (auto mac = MacID::fromLowercased(lowered)) {
      return *mac;
    }
  }
  MacID::UUID uuid;
  uuid_generate_random(uuid.data());
  const MacID mac(uuid);
  defaults.setValue(macIDKey, QString::fromStdString(mac.lowercased()));
  // Written out at once, so that a later start finds the same identifier even if this run ends
  // abruptly.
  defaults.sync();
  return mac;
}

// The first 8 characters of the challenge's text, for the log.
std::string shortText(const std::optional<Challenge>& challenge) {
  return challenge ? challenge->base64URL().substr(0, 8) : "null";
}

// 0 for the first loss, then 1, 2, 4, 8, 16 and 30 seconds from then on.
std::int64_t delaySeconds(std::int64_t failures) {
  if (failures == 0) {
    return 0;
  }
  // Six failures give 1 << 5 = 32, cut to 30. Larger counts skip the shift, which would overflow
  // once failures grew large enough.
  return failures > 6 ? longestDelaySeconds
                      : std::min(longestDelaySeconds, std::int64_t{1} << (failures - 1));
}

// The phone's answer to a change request, with the action's success verdict or refused.
MacMessage changeResult(Action action, const Challenge& challenge, const SignatureBytes& signature,
                        bool succeeded) {
  // Unpair leaves the switch and is answered by the return after it, so every path returns a
  // message.
  switch (action) {
    case Action::unlock:
      return MacMessage::unlockResult(challenge, signature,
                                      succeeded ? UnlockVerdict::unlocked : UnlockVerdict::refused);
    case Action::lock:
      return MacMessage::lockResult(challenge, signature,
                                    succeeded ? LockVerdict::locked : LockVerdict::refused);
    case Action::unpair:
      break;
  }
  return MacMessage::unpairResult(challenge, signature,
                                  succeeded ? UnpairVerdict::unpaired : UnpairVerdict::refused);
}

// Gives the link, or null once stop() has dropped the anchor. The pointer holds only until the
// next co_await: the link can be destroyed while a task is suspended, so call this again after
// each wait.
RelayLink* alive(const std::weak_ptr<RelayLink*>& weak) {
  const auto anchor = weak.lock();
  return anchor ? *anchor : nullptr;
}

// False as well while no state has been read, so a false here does not prove that the computer is
// unlocked.
bool isLocked(const StoredState& stored) {
  return stored.present() && stored.present()->state.lock().isLocked();
}

}  // namespace

// Counts one running task of the link for as long as the task holds it.
class RelayLink::TaskGuard {
 public:
  explicit TaskGuard(std::shared_ptr<std::size_t> count) : count_(std::move(count)) { ++*count_; }
  // Moving hands the count over without changing it: the source is left empty and its destructor
  // subtracts nothing. A guard passed into a coroutine and moved to its local variable thus counts
  // as 1 until the task ends, then 0.
  TaskGuard(TaskGuard&& other) noexcept : count_(std::move(other.count_)) {}
  TaskGuard(const TaskGuard&) = delete;
  TaskGuard& operator=(const TaskGuard&) = delete;
  TaskGuard& operator=(TaskGuard&&) = delete;
  ~TaskGuard() {
    if (count_) {
      --*count_;
    }
  }

 private:
  // Shared with the link, so a task that ends after the link is destroyed still has a valid count
  // to lower.
  std::shared_ptr<std::size_t> count_;
};

RelayLink::TaskGuard RelayLink::guard() const { return TaskGuard(taskCount_); }

// Shifts Unix time to the reference date: a Unix time of 978307260 gives 60. Fractions of a second
// are kept.
TimePoint RelayLink::secondsSinceReferenceDate() {
  using namespace std::chrono;
  constexpr double unixAtReferenceDate = 978307200.0;
  return duration<double>(system_clock::now().time_since_epoch()).count() - unixAtReferenceDate;
}

// Members are initialised in the order of their declaration, and some depend on it: relay_ must
// read the URL before relayBaseURL_ moves it away, and phoneKeys_ needs platform_ and
// defaultPhoneKeys_ to exist. phoneKeys_ refers to the platform's store if there is one, else to
// the link's own store in the settings.
RelayLink::RelayLink(VantryModel& model, Platform platform, std::string relayBaseURL,
                     TelemetryChannel telemetry, std::shared_ptr<LogSink> logSink, QObject* parent)
    : QObject(parent),
      mac_(readOrMakeMac(platform.defaults)),
      isPaired_(false),
      model_(model),
      standIn_(Challenge::random()),
      platform_(std::move(platform)),
      defaultPhoneKeys_(platform_.phoneKeys
                            ? nullptr
                            : std::make_unique<SettingsPhoneKeyStore>(platform_.defaults)),
      phoneKeys_(platform_.phoneKeys ? *platform_.phoneKeys : *defaultPhoneKeys_),
      relay_(Relay::fromBaseURL(relayBaseURL)),
      relayBaseURL_(std::move(relayBaseURL)),
      telemetry_(std::move(telemetry)),
      logger_("com.korvane.vantrykey", "relay", std::move(logSink)) {
  auto pairing = phoneKeys_.load();
  // The key was paired under the identifier its keeper holds: the phone signs with that one.
  if (pairing.mac) {
    mac_ = *pairing.mac;
  }
  phoneKey_ = std::move(pairing.phoneKey);
  isPaired_ = phoneKey_.has_value();
}

RelayLink::~RelayLink() { stop(); }

// Can be called again, as the destructor does: the socket is taken out first and stopping twice
// has no effect. The anchor goes first, so that whatever the cancel and the stop requests wake
// cannot reach the link any more.
void RelayLink::stop() {
  // Tasks woken from here on find the link gone and end.
  anchor_.reset();
  if (retry_) {
    retry_->request_stop();
  }
  if (auto socket = std::exchange(socket_, nullptr)) {
    socket->cancel(goingAway);
  }
  socketStop_.request_stop();
}

void RelayLink::start() {
  const Weak weak = anchor_;
  // The observer only posts to the main thread and holds the weak anchor, so a wake reported late,
  // after stop(), does nothing.
  wakeObserver_ = platform_.wake.observeWake([weak] {
    postToMainThread([weak] {
      if (RelayLink* link = alive(weak)) {
        link->connect("wake");
      }
    });
  });
  pathObserver_ = platform_.pathMonitor.start([weak](bool isSatisfied) {
    if (!isSatisfied) {
      return;
    }
    postToMainThread([weak] {
      RelayLink* link = alive(weak);
      if (!link) {
        return;
      }
      // A connected socket may not have survived the change of network, so a ping tests it, and
      // its time-out reconnects if no pong comes. While waiting, the new path cuts the retry delay
      // short. An attempt under way is left to finish.
      switch (link->connection_.kind()) {
        case Connection::Case::connected:
          if (link->socket_) {
            link->ping(link->socket_);
          }
          break;
        case Connection::Case::waiting:
          link->connect("network");
          break;
        case Connection::Case::connecting:
          break;
      }
    });
  });
  // Queued, so followModel() runs on a later turn of the event loop and not inside the model's own
  // change.
  QObject::connect(&model_, &VantryModel::storedChanged, this, &RelayLink::followModel,
                   Qt::QueuedConnection);
  carrySettingsPhoneKey();  // later, once the model has read the state, where it has not yet
  connect("launch");
}

// Drops whatever connection or planned retry there is and starts afresh, so it may be called in
// any connection state. The steps up to the relay check clear all that belonged to the old socket.
void RelayLink::connect(std::string_view reason) {
  // Without this a retry still sleeping would wake later and replace the socket made here.
  if (retry_) {
    retry_->request_stop();
    retry_.reset();
  }
  if (auto old = std::exchange(socket_, nullptr)) {
    old->cancel(goingAway);
  }
  // The old socket's loops and time-outs wake now and, finding it replaced, end.
  std::exchange(socketStop_, std::stop_source()).request_stop();
  // A new socket has been told nothing yet: forgetting sent_ makes announceState() send the state
  // again even if unchanged. The first send must not queue behind the old socket's sends, and a
  // ping left pending would make ping() below return without sending.
  sent_.reset();
  sendTail_.reset();
  pendingPing_.reset();
  // Without a usable URL no retry is planned, as trying again would not change the URL.
  if (!relay_) {
    setConnection(Connection::waiting("No relay is set up."));
    logger_.error(
        fmt::format("not connecting, reason={}: the relay URL \"{}\" is not an https "
                    "URL with a host",
                    reason, relayBaseURL_));
    return;
  }
  socket_ = platform_.session.webSocketTask(relay_->socketURL(mac_));
  // The local copy keeps this socket for the calls below even if one of them replaces or clears
  // socket_.
  const Socket socket = socket_;
  setConnection(Connection::connecting());
  logger_.log(fmt::format("connecting, reason={}", reason));
  socket->resume();
  receiveLoop(anchor_, guard(), socket);
  announceState();
  ping(socket);
  keepAliveLoop(anchor_, guard(), socket, socketStop_.get_token());
}

// Reads one socket until it fails. It holds the socket itself, not the link's current one, so a
// replaced socket is still read up to its failure, which connectionLost() then ignores.
QCoro::Task<> RelayLink::receiveLoop(Weak weak, TaskGuard guard, Socket socket) {
  const TaskGuard running = std::move(guard);
  while (true) {
    const WebSocketReceived received = co_await socket->receive();
    RelayLink* link = alive(weak);
    if (const auto* failure = std::get_if<WebSocketFailure>(&received)) {
      if (link) {
        link->connectionLost(socket, failureText(*socket, *failure));
      }
      co_return;
    }
    if (!link) {
      co_return;
    }
    // Frames that arrived before the socket was replaced are still read to its end: a request
    // among them gets judged, and answered on the socket that took its place.
    link->handle(std::get<WebSocketMessage>(received), socket);
  }
}

// Sorts a frame by kind: pong first, since it is plain text and no relay message, then what cannot
// be decoded, which is logged and dropped without closing the connection. Pairing is judged right
// here, while a change runs as a task because saving it takes waiting.
void RelayLink::handle(const WebSocketMessage& message, const Socket& socket) {
  if (message.kind == WebSocketMessage::Kind::text && message.data == "pong") {
    // Only the current socket's pong says that the relay answers now.
    if (socket == socket_) {
      pong();
    }
    return;
  }
  if (message.kind == WebSocketMessage::Kind::other) {
    ignoredFrames_.write(platform_.clock.now(), "ignored a message of an unknown kind");
    return;
  }
  const auto decoded = RelayMessage::fromEncoded(std::string_view(message.data));
  if (const auto* error = std::get_if<DecodingError>(&decoded)) {
    ignoredFrames_.write(
        platform_.clock.now(),
        fmt::format("ignored a message that is not a relay message: {}", error->description()));
    return;
  }
  const auto& request = std::get<RelayMessage>(decoded).value;
  if (const auto* pair = std::get_if<RelayMessage::Pair>(&request)) {
    handlePair(pair->publicKey, pair->proof);
  } else if (const auto* unlock = std::get_if<RelayMessage::Unlock>(&request)) {
    judgeChange(anchor_, guard(), Action::unlock, unlock->challenge, unlock->signature);
  } else if (const auto* lock = std::get_if<RelayMessage::Lock>(&request)) {
    judgeChange(anchor_, guard(), Action::lock, lock->challenge, lock->signature);
  } else if (const auto* unpair = std::get_if<RelayMessage::Unpair>(&request)) {
    judgeChange(anchor_, guard(), Action::unpair, unpair->challenge, unpair->signature);
  }
}

QCoro::Task<> RelayLink::keepAliveLoop(Weak weak, TaskGuard guard, Socket socket,
                                       std::stop_token stop) {
  const TaskGuard running = std::move(guard);
  while (RelayLink* link = alive(weak)) {
    // The stop token ends the sleep early when the socket is replaced or lost. The check after it
    // then finds another socket and ends the loop, so each connection has just its own loop.
    co_await link->platform_.clock.sleep(keepAliveInterval, stop);
    link = alive(weak);
    if (!link || link->socket_ != socket) {
      co_return;
    }
    link->ignoredFrames_.flush(link->platform_.clock.now());
    link->ping(socket);
  }
}

// At most one ping is outstanding. A call while one is pending, say from a network change, sends
// nothing and relies on the time-out already running.
void RelayLink::ping(const Socket& socket) {
  if (pendingPing_) {
    return;
  }
  const QUuid id = QUuid::createUuid();
  pendingPing_ = id;
  send(socket, "ping");
  pingTimeout(anchor_, guard(), socket, id, socketStop_.get_token());
}

QCoro::Task<> RelayLink::pingTimeout(Weak weak, TaskGuard guard, Socket socket, QUuid ping,
                                     std::stop_token stop) {
  const TaskGuard running = std::move(guard);
  RelayLink* link = alive(weak);
  if (!link) {
    co_return;
  }
  co_await link->platform_.clock.sleep(pongTimeout, stop);
  link = alive(weak);
  // The id tells this ping from a later one. If ping A was answered and ping B is now pending, A's
  // time-out wakes, finds B's id and does nothing; only B's own time-out may end the connection.
  if (link && link->socket_ == socket && link->pendingPing_ == ping) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(pongTimeout).count();
    link->connectionLost(socket,
                         fmt::format("The relay did not answer within {} seconds.", seconds));
  }
}

// The link counts as connected from the first pong, not from the opening of the socket. The
// failure count is cleared only here, so a relay that accepts connections but does not answer
// still meets growing delays.
void RelayLink::pong() {
  pendingPing_.reset();
  if (connection_.kind() != Connection::Case::connected) {
    setConnection(Connection::connected());
    failures_ = 0;
    logger_.log("connected");
  }
}

// Ends the current socket and plans the next attempt. The receive loop, a send and a ping time-out
// may all report the same loss: the first one clears socket_, and the others return at the check,
// so a loss counts once and starts one retry.
void RelayLink::connectionLost(const Socket& socket, const std::string& reason) {
  if (!socket || socket_ != socket) {
    return;
  }
  socket->cancel(goingAway);
  socket_.reset();
  std::exchange(socketStop_, std::stop_source()).request_stop();
  // Taken before the count goes up: the first loss after a pong has failures_ at 0 and retries at
  // once, the next waits 1 second, then 2.
  const std::int64_t delay = delaySeconds(failures_);
  ++failures_;
  setConnection(Connection::waiting(reason));
  logger_.error(fmt::format("disconnected: {} Retrying in {} s.", reason, delay));
  retry_.emplace();
  reconnectAfter(anchor_, guard(), std::chrono::seconds(delay), retry_->get_token());
}

QCoro::Task<> RelayLink::reconnectAfter(Weak weak, TaskGuard guard, Clock::Duration delay,
                                        std::stop_token stop) {
  const TaskGuard running = std::move(guard);
  if (delay == Clock::Duration::zero()) {
    co_await NextTurn{};  // at once, but as a task of its own
  } else if (RelayLink* link = alive(weak)) {
    co_await link->platform_.clock.sleep(delay, stop);
  }
  // connect() requests this stop when something else, such as a wake, reconnects first. Both ways
  // of waiting end here, so even the retry without a delay can be called off.
  if (stop.stop_requested()) {
    co_return;
  }
  if (RelayLink* link = alive(weak)) {
    link->connect("retry");
  }
}

std::string RelayLink::failureText(const WebSocketTask& socket, const WebSocketFailure& failure) {
  // A close code from the relay says more than the failure's own text; 0 means that there is none.
  if (const int code = socket.closeCode(); code != 0) {
    return fmt::format("The relay closed the connection (code {}).", code);
  }
  return failure.description;
}

// Queues a text behind the one before it. sendTail_ holds the latest send, and each new one waits
// for its predecessor, so texts leave in the order of the calls and one at a time.
void RelayLink::send(const Socket& socket, std::string text) {
  auto previous = std::move(sendTail_);
  sendTail_ = std::make_shared<QCoro::Task<>>(
      sendAfter(anchor_, guard(), std::move(previous), socket, std::move(text)));
}

QCoro::Task<> RelayLink::sendAfter(Weak weak, TaskGuard guard,
                                   std::shared_ptr<QCoro::Task<>> previous, Socket socket,
                                   std::string text) {
  const TaskGuard running = std::move(guard);
  // Letting go of the finished predecessor keeps the chain from holding on to earlier sends. A
  // failed predecessor does not stop this one: it tries its own send, and a second report of the
  // same loss is ignored.
  if (previous) {
    co_await *previous;
    previous.reset();
  }
  const std::optional<WebSocketFailure> failure = co_await socket->send(std::move(text));
  if (!failure) {
    co_return;
  }
  if (RelayLink* link = alive(weak)) {
    link->connectionLost(socket, failureText(*socket, *failure));
  }
}

// Answers on the current socket, which may be newer than the one the request came on. With no
// socket the result is logged and dropped, not kept for the next connection.
void RelayLink::sendResult(const MacMessage& result, std::string_view request) {
  if (!socket_) {
    logger_.error(fmt::format("result not sent, request={}: not connected to the relay", request));
    return;
  }
  send(socket_, result.encoded());
}

std::optional<Announcement> RelayLink::currentAnnouncement() const {
  if (const auto* present = model_.stored().present()) {
    // standIn_ is drawn once, in the constructor, so repeated calls pass the same value and
    // announceState() can compare their results.
    return present->state.lock().announced(standIn_);
  }
  return std::nullopt;
}

// Sends the state only if this socket has not been sent the same one. While a change is being
// judged it stays silent, so the phone gets the answer before the state that follows from it;
// answerChange() calls again afterwards.
void RelayLink::announceState() {
  if (!socket_ || judgingChanges_ > 0) {
    return;
  }
  const auto announcement = currentAnnouncement();
  if (!announcement || sent_ == announcement) {
    return;
  }
  sent_ = announcement;
  send(socket_, MacMessage::state(*announcement).encoded());
  logger_.log(fmt::format("state sent, challenge={} lockChallenge={}",
                          shortText(announcement->challenge(Action::unlock)),
                          shortText(announcement->challenge(Action::lock))));
}

QCoro::Task<> RelayLink::judgeChange(Weak weak, TaskGuard guard, Action action, Challenge challenge,
                                     SignatureBytes signature) {
  const TaskGuard running = std::move(guard);
  // Lets the receive loop go on first; the request is judged on a turn of its own, and the link
  // may be gone by then.
  co_await NextTurn{};
  RelayLink* link = alive(weak);
  if (!link) {
    co_return;
  }
  const Clock::Duration started = link->platform_.clock.now();
  // Raised before anything can change the state and lowered in answerChange(). A return in between
  // is taken only when the link is gone, so the count cannot stay raised on a living link.
  ++link->judgingChanges_;
  std::optional<ChangeOutcome> outcome = link->verifyChange(action, challenge, signature);
  if (!outcome) {
    outcome = co_await applyChange(weak, action, challenge, signature);
    link = alive(weak);
    if (!link || !outcome) {
      co_return;
    }
  }
  link->answerChange(action, challenge, signature, *outcome, started);
}

// Gives the reason to refuse, or nothing when the request may be applied. The challenge must be
// the one announced now for this action, so a request signed for an earlier challenge is refused
// before its signature is looked at.
std::optional<ChangeOutcome> RelayLink::verifyChange(Action action, const Challenge& challenge,
                                                     const SignatureBytes& signature) const {
  if (!phoneKey_) {
    return ChangeOutcome::noPhone;
  }
  const auto announcement = currentAnnouncement();
  if (!announcement || announcement->challenge(action) != challenge) {
    return ChangeOutcome::challengeMismatch;
  }
  if (!ChangeSignature::verify(signature, action, *phoneKey_, mac_, challenge)) {
    return ChangeOutcome::badSignature;
  }
  return std::nullopt;
}

// Saves a verified change and gives its outcome, or nothing if the link went away meanwhile.
// Unpairing a locked computer takes two steps, unlocking and then forgetting the key. If the
// unlock is not saved, the key stays and the outcome is notSaved.
QCoro::Task<std::optional<ChangeOutcome>> RelayLink::applyChange(Weak weak, Action action,
                                                                 Challenge challenge,
                                                                 SignatureBytes signature) {
  RelayLink* link = alive(weak);
  if (!link) {
    co_return std::nullopt;
  }
  VantryModel& model = link->model_;
  const SignedChange proof{action, challenge, Bytes(signature.begin(), signature.end())};
  bool saved = true;  // unpairing an unlocked Mac changes nothing but the key
  if (action == Action::lock) {
    const Edit edit = Edit::lock(link->platform_.wallClock(), Challenge::random());
    saved = co_await model.perform(edit);
  } else if (action == Action::unlock || isLocked(model.stored())) {
    if (link->platform_.proofs) {
      // The proof has to be handed over before the edit it vouches for is performed.
      link->platform_.proofs->prove(proof);
    }
    const Edit edit = Edit::unlock(challenge, Challenge::random());
    saved = co_await model.perform(edit);
  }
  link = alive(weak);
  if (!link) {
    co_return std::nullopt;
  }
  if (!saved) {
    // A lock that was not saved although the state is locked means that something else locked
    // first, which is told apart from a failure to save.
    co_return action == Action::lock&& isLocked(model.stored()) ? ChangeOutcome::alreadyLocked
                                                                : ChangeOutcome::notSaved;
  }
  switch (action) {
    case Action::unlock:
      co_return ChangeOutcome::unlocked;
    case Action::lock:
      co_return ChangeOutcome::locked;
    case Action::unpair:
      co_return link->forgetPhoneKey(proof) ? ChangeOutcome::unpaired : ChangeOutcome::notSaved;
  }
  co_return ChangeOutcome::notSaved;
}

void RelayLink::answerChange(Action action, const Challenge& challenge,
                             const SignatureBytes& signature, ChangeOutcome outcome,
                             Clock::Duration started) {
  sendResult(
      changeResult(action, challenge, signature, isSuccess(outcome)),
      fmt::format("{} challenge={}", ChangeSignature::to_string(action), shortText(challenge)));
  if (const auto event = productEvent(action, outcome)) {
    telemetry_.capture(*event);
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(platform_.clock.now() - started);
  logger_.log(fmt::format("{} challenge={} outcome={} ms={}", ChangeSignature::to_string(action),
                          shortText(challenge), to_string(outcome), elapsed.count()));
  // Lowered before announcing, as announceState() returns while the count is above 0. With two
  // changes in progress, only the later one to finish announces.
  --judgingChanges_;
  announceState();
}

std::optional<PairingRefusal> RelayLink::pairingRefusal() const {
  if (const auto* present = model_.stored().present()) {
    return present->state.lock().pairingRefusal(!present->isEnabled);
  }
  // Before the state is read, the fail-closed state answers, with the filter taken as not switched
  // off.
  return VantryState::failClosed().lock().pairingRefusal(false);
}

void RelayLink::beginPairing() {
  if (pairingRefusal()) {
    return;
  }
  // Asking again while a code waits keeps that code, so one already shown to the phone stays
  // usable. A session in any other state is replaced by a new code.
  if (pairing_ && std::holds_alternative<PairingSession::Waiting>(pairing_->state())) {
    return;
  }
  const auto hostName = platform_.localizedHostName ? platform_.localizedHostName() : std::nullopt;
  const std::string name = hostName && !hostName->empty() ? *hostName : "Mac";
  setPairing(PairingSession::waiting(PairingCode(mac_, PairingSecret::random(), name)));
  telemetry_.capture(ProductEvent::pairingStarted());
}

void RelayLink::handlePair(const PublicKeyBytes& publicKey, const ProofBytes& proof) {
  using Outcome = ProductEvent::PairingOutcome;
  // Stands when no pairing was begun: the phone is then refused, but still answered.
  Outcome outcome = Outcome::noCode;
  if (pairingRefusal()) {
    outcome = Outcome::refusedLocked;
  } else if (pairing_) {
    // judge() works on a copy because setPairing() compares the new session with pairing_. Judged
    // in place, the two would be equal and pairingChanged would not be emitted.
    PairingSession session = *pairing_;
    switch (session.judge(publicKey, proof)) {
      case PairingSession::Verdict::paired:
        // The keeper of the key has the last word: it refuses a pairing while locked too.
        outcome = storePhoneKey(Bytes(publicKey.begin(), publicKey.end())) ? Outcome::paired
                                                                           : Outcome::refusedLocked;
        break;
      case PairingSession::Verdict::badProof:
        outcome = Outcome::badProof;
        break;
      case PairingSession::Verdict::badKey:
        outcome = Outcome::badKey;
        break;
      case PairingSession::Verdict::codeUsed:
        outcome = Outcome::noCode;
        break;
    }
    setPairing(std::move(session));
  }
  sendResult(MacMessage::pairResult(publicKey, outcome == Outcome::paired ? PairVerdict::paired
                                                                          : PairVerdict::refused),
             "pair");
  telemetry_.capture(ProductEvent::pairingFinished(outcome));
  logger_.log(fmt::format("pair outcome={}", to_string(outcome)));
}

void RelayLink::followModel() {
  carrySettingsPhoneKey();
  announceState();
  // A code on display must not outlive the permission to pair, for instance when the computer gets
  // locked meanwhile.
  if (pairing_) {
    if (const auto refusal = pairingRefusal()) {
      setPairing(std::nullopt);
      logger_.log(fmt::format("pairing ended, refusal={}", to_string(*refusal)));
    }
  }
}

// Moves a phone key from the application's settings to the platform's key store. It does nothing
// without such a store, with a key already held or before the state is read. followModel() calls
// it on each change, so a refused move is tried again once the state allows it.
void RelayLink::carrySettingsPhoneKey() {
  if (!platform_.phoneKeys || phoneKey_ || !model_.stored().present()) {
    return;
  }
  SettingsPhoneKeyStore settings(platform_.defaults);
  const auto old = settings.load();
  if (!old.phoneKey) {
    return;
  }
  // The keeper takes a new key only while unlocked (or with the filter off): it cannot tell this
  // key from one that someone pairs to get past the lock.
  if (pairingRefusal()) {
    // The flag shows the message once, not at every change of the model.
    if (!std::exchange(settingsKeyRefused_, true)) {
      model_.fail(
          "The phone paired before the filter's service kept the phone's key cannot be carried "
          "over while this computer is locked: switch the filter off (sudo vantryctl filter off), "
          "and it is carried over.");
    }
    return;
  }
  if (!storePhoneKey(*old.phoneKey)) {
    return;  // logged by the store
  }
  settingsKeyRefused_ = false;
  // Removed only after the store has taken the key, so a failed move leaves it in the settings for
  // the next try.
  platform_.defaults.remove(SettingsPhoneKeyStore::phoneKeyKey);
  platform_.defaults.sync();
  logger_.log("phone key carried from the application's settings to the store service");
}

// The store decides first, and the key in memory follows only if it accepts. Replacing the key of
// a paired phone emits no signal, since isPaired_ does not change.
bool RelayLink::storePhoneKey(const Bytes& key) {
  if (!phoneKeys_.store(mac_, key)) {
    return false;
  }
  phoneKey_ = key;
  if (!std::exchange(isPaired_, true)) {
    emit isPairedChanged();
  }
  return true;
}

// The signed request goes along to the store. If the store refuses, the link keeps the key and
// stays paired.
bool RelayLink::forgetPhoneKey(const SignedChange& unpair) {
  if (!phoneKeys_.forget(unpair)) {
    return false;
  }
  phoneKey_.reset();
  if (std::exchange(isPaired_, false)) {
    emit isPairedChanged();
  }
  return true;
}

void RelayLink::setConnection(Connection connection) {
  if (connection_ == connection) {
    return;
  }
  connection_ = std::move(connection);
  emit connectionChanged();
}

void RelayLink::setPairing(std::optional<PairingSession> pairing) {
  if (pairing_ == pairing) {
    return;
  }
  pairing_ = std::move(pairing);
  emit pairingChanged();
}

}  // namespace vantry
