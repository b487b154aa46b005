/*
 * Keeps one current socket to the relay and replaces it when it fails. connect() drops the old
 * socket, opens a new one and starts its receive and keep-alive loops; pong() marks the link
 * connected; connectionLost() schedules connect() again through reconnectAfter(). Each task
 * carries the socket it was started for, and comparing it with socket_ tells whether it still
 * matters. socketStop_ wakes the sleeps tied to a socket, retry_ the sleep before a reconnection.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "Vantrykey/MainThread.hpp"
#include "Vantrykey/RelayLink/LinkTask.hpp"
#include "Vantrykey/RelayLink/RelayLink.hpp"

// The relay link's connection: opening the socket, the keep-alive that proves the relay still
// answers, and reconnecting with a growing delay once it does not.
namespace vantry {
namespace {

constexpr std::int64_t longestDelaySeconds = 30;

// 0 for the first loss, then 1, 2, 4, 8, 16 and 30 seconds from then on.
std::int64_t delaySeconds(std::int64_t failures) {
  if (failures == 0) {
    return 0;
  }
  // The fifth failure gives 1 << 4 = 16; the sixth gives 32, cut to 30. Higher counts skip the
  // shift, which would overflow once the count grew large enough.
  return failures > 6 ? longestDelaySeconds
                      : std::min(longestDelaySeconds, std::int64_t{1} << (failures - 1));
}

}  // namespace

using relaylink::alive;
using relaylink::goingAway;

void RelayLink::connect(std::string_view reason) {
  // A retry still waiting must not fire later and replace the socket opened here.
  if (retry_) {
    retry_->request_stop();
    retry_.reset();
  }
  // socket_ is emptied before the cancel, so a failure the old socket reports is ignored by
  // connectionLost().
  if (auto old = std::exchange(socket_, nullptr)) {
    old->cancel(goingAway);
  }
  // The old socket's loops and time-outs wake now and, finding it replaced, end.
  std::exchange(socketStop_, std::stop_source()).request_stop();
  // What belonged to the old socket is forgotten: the new one gets the state even if unchanged,
  // its sends do not queue behind old ones, and a ping left unanswered does not keep ping() from
  // sending.
  sent_.reset();
  sendTail_.reset();
  pendingPing_.reset();
  if (!relay_) {
    setConnection(Connection::waiting("No relay is set up."));
    logger_.error(
        fmt::format("not connecting, reason={}: the relay URL \"{}\" is not an https "
                    "URL with a host",
                    reason, relayBaseURL_));
    return;
  }
  socket_ = platform_.session.webSocketTask(relay_->socketURL(keys_.mac()));
  const Socket socket = socket_;
  setConnection(Connection::connecting());
  logger_.log(fmt::format("connecting, reason={}", reason));
  socket->resume();
  // Receiving starts before anything is sent, so the loop is there for the first answer. The
  // connection counts as connected only once the ping below is answered.
  receiveLoop(anchor_, guard(), socket);
  announceState();
  ping(socket);
  keepAliveLoop(anchor_, guard(), socket, socketStop_.get_token());
}

QCoro::Task<> RelayLink::receiveLoop(Weak weak, TaskGuard guard, Socket socket) {
  const TaskGuard running = std::move(guard);
  while (true) {
    // The loop ends with the socket's first failure or with the link. It does not compare the
    // socket with the current one; connectionLost() does that.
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

QCoro::Task<> RelayLink::keepAliveLoop(Weak weak, TaskGuard guard, Socket socket,
                                       std::stop_token stop) {
  const TaskGuard running = std::move(guard);
  while (RelayLink* link = alive(weak)) {
    co_await link->platform_.clock.sleep(keepAliveInterval, stop);
    link = alive(weak);
    // A stop ends the sleep early, so waking does not mean the interval has passed. The socket
    // tells which it was.
    if (!link || link->socket_ != socket) {
      co_return;
    }
    link->unwanted_.flush(link->platform_.clock.now());
    link->ping(socket);
  }
}

void RelayLink::ping(const Socket& socket) {
  // One ping is outstanding at a time, so a later keep-alive turn cannot put off the time-out of
  // the first.
  if (pendingPing_) {
    return;
  }
  // The id is not sent. It ties the time-out to this ping: if a pong came and another ping
  // followed, pendingPing_ holds a different id and the old time-out does nothing.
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
  if (link && link->socket_ == socket && link->pendingPing_ == ping) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(pongTimeout).count();
    link->connectionLost(socket,
                         fmt::format("The relay did not answer within {} seconds.", seconds));
  }
}

void RelayLink::pong() {
  pendingPing_.reset();
  if (connection_.kind() != Connection::Case::connected) {
    setConnection(Connection::connected());
    // The count restarts at a pong, not when a socket opens, so a relay that accepts connections
    // but does not answer still meets growing delays.
    failures_ = 0;
    logger_.log("connected");
  }
}

void RelayLink::connectionLost(const Socket& socket, const std::string& reason) {
  // The receive loop, a failed send and the ping time-out may all report the same loss. The first
  // empties socket_ and the rest return here, so a loss counts once and starts one retry.
  if (!socket || socket_ != socket) {
    return;
  }
  socket->cancel(goingAway);
  socket_.reset();
  std::exchange(socketStop_, std::stop_source()).request_stop();
  // Taken before the count is raised: the first loss after a pong retries in 0 s, the next in 1 s,
  // then 2 s.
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
  // connect() stops this token when something else reconnects first; going on would tear down the
  // newer socket.
  if (stop.stop_requested()) {
    co_return;
  }
  if (RelayLink* link = alive(weak)) {
    link->connect("retry");
  }
}

std::string RelayLink::failureText(const WebSocketTask& socket, const WebSocketFailure& failure) {
  // A close code of 0 is taken as no code, and the failure's own description is used.
  if (const int code = socket.closeCode(); code != 0) {
    return fmt::format("The relay closed the connection (code {}).", code);
  }
  return failure.description;
}

// Each send waits for the one before it, held in sendTail_, so messages leave in the order of the
// calls.
void RelayLink::send(const Socket& socket, std::string text) {
  auto previous = std::move(sendTail_);
  sendTail_ = std::make_shared<QCoro::Task<>>(
      sendAfter(anchor_, guard(), std::move(previous), socket, std::move(text)));
}

QCoro::Task<> RelayLink::sendAfter(Weak weak, TaskGuard guard,
                                   std::shared_ptr<QCoro::Task<>> previous, Socket socket,
                                   std::string text) {
  const TaskGuard running = std::move(guard);
  if (previous) {
    co_await *previous;
    // Releases the finished send, which is no longer needed while this one waits. A failed send
    // also finishes normally, so its successor still runs.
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

}  // namespace vantry
