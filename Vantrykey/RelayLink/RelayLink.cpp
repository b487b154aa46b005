/*
 * Runs the link from start() to stop() and signals changes of its connection and pairing. Wake and
 * network events are posted to the main thread, where they look the link up through a weak anchor
 * before touching it. Model changes arrive through followModel(), which can end an open pairing.
 * Once stop() drops the anchor, late callbacks do nothing.
 */
#include "Vantrykey/RelayLink/RelayLink.hpp"

#include <fmt/format.h>

#include <chrono>

#include "Vantrykey/MainThread.hpp"
#include "Vantrykey/RelayLink/LinkTask.hpp"

namespace vantry {

using relaylink::alive;
using relaylink::goingAway;

RelayLink::TaskGuard RelayLink::guard() const { return TaskGuard(taskCount_); }

TimePoint RelayLink::secondsSinceReferenceDate() {
  using namespace std::chrono;
  constexpr double unixAtReferenceDate = 978307200.0;
  // Unix time 978307260 gives 60; times before the reference date come out negative.
  return duration<double>(system_clock::now().time_since_epoch()).count() - unixAtReferenceDate;
}

RelayLink::RelayLink(VantryModel& model, Platform platform, std::string relayBaseURL,
                     TelemetryChannel telemetry, std::shared_ptr<LogSink> logSink, QObject* parent)
    : QObject(parent),
      model_(model),
      standIn_(Challenge::random()),
      platform_(std::move(platform)),
      keys_(platform_.defaults, platform_.phoneKeys),
      relay_(Relay::fromBaseURL(relayBaseURL)),
      relayBaseURL_(std::move(relayBaseURL)),
      telemetry_(std::move(telemetry)),
      logger_("com.korvane.vantrykey", "relay", std::move(logSink)) {}

RelayLink::~RelayLink() { stop(); }

void RelayLink::stop() {
  // Tasks woken from here on find the link gone and end.
  anchor_.reset();
  if (retry_) {
    retry_->request_stop();
  }
  // socket_ is emptied before the cancel, so whatever the cancel sets off no longer finds this
  // socket as the current one. It also lets the destructor repeat an earlier stop() without
  // cancelling twice.
  if (auto socket = std::exchange(socket_, nullptr)) {
    socket->cancel(goingAway);
  }
  socketStop_.request_stop();
}

void RelayLink::start() {
  const Weak weak = anchor_;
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
      // A usable path does not prove that the old socket survived, so a connected link is tested
      // with a ping. A waiting one connects without sitting out its delay, and an attempt under
      // way is left alone.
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
  // Queued, so followModel() runs from the event loop, after the model code that emitted the
  // signal has returned.
  QObject::connect(&model_, &VantryModel::storedChanged, this, &RelayLink::followModel,
                   Qt::QueuedConnection);
  carrySettingsPhoneKey();  // later, once the model has read the state, where it has not yet
  connect("launch");
}

void RelayLink::followModel() {
  carrySettingsPhoneKey();
  announceState();
  if (pairing_) {
    if (const auto refusal = pairingRefusal()) {
      setPairing(std::nullopt);
      logger_.log(fmt::format("pairing ended, refusal={}", to_string(*refusal)));
    }
  }
}

void RelayLink::setConnection(Connection connection) {
  // The reason is compared too: waiting with a new reason still signals, an identical state does
  // not.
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
