/*
 * Sorts incoming frames and sends the link's own messages. handle() answers a pong on the spot,
 * decodes the rest as relay messages, passes a pairing to handlePair() directly and starts a
 * judgeChange() task for each unlock, lock or unpair. Going out, sendResult() answers one request,
 * while announceState() tells the phone the lock's current challenges, which verifyChange() later
 * compares with those in its requests.
 */
#include <fmt/format.h>

#include "Vantrykey/RelayLink/LinkTask.hpp"
#include "Vantrykey/RelayLink/RelayLink.hpp"

// What arrives on the relay link's socket, handed to the job it belongs to, and what the link
// tells the phone: the answers and the announcements of the lock.
namespace vantry {

using Action = ChangeSignature::Action;
using relaylink::shortText;

void RelayLink::handle(const WebSocketMessage& message, const Socket& socket) {
  if (message.kind == WebSocketMessage::Kind::text && message.data == "pong") {
    // Only the current socket's pong says that the relay answers now.
    if (socket == socket_) {
      pong();
    }
    return;
  }
  if (message.kind == WebSocketMessage::Kind::other) {
    unwanted_.error(platform_.clock.now(), "ignored a message of an unknown kind");
    return;
  }
  const auto decoded = RelayMessage::fromEncoded(std::string_view(message.data));
  if (const auto* error = std::get_if<DecodingError>(&decoded)) {
    // These go through unwanted_, which limits how often they are logged, since the sender decides
    // how many arrive.
    unwanted_.error(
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

void RelayLink::sendResult(const MacMessage& result, std::string_view request) {
  // An answer without a socket is dropped, not queued. After reconnecting, the phone learns the
  // outcome from the announced state.
  if (!socket_) {
    logger_.error(fmt::format("result not sent, request={}: not connected to the relay", request));
    return;
  }
  send(socket_, result.encoded());
}

// None while no state is stored; verifyChange() then refuses a change as a challenge mismatch.
std::optional<Announcement> RelayLink::currentAnnouncement() const {
  if (const auto* present = model_.stored().present()) {
    return present->state.lock().announced(standIn_);
  }
  return std::nullopt;
}

void RelayLink::announceState() {
  // While a request is judged the state may be half way through a change. answerChange() calls
  // here again after each answer, so nothing held back is lost.
  if (!socket_ || judgingChanges_ > 0) {
    return;
  }
  const auto announcement = currentAnnouncement();
  if (!announcement || sent_ == announcement) {
    return;
  }
  // Noted before the send completes. If the send fails, the connection is dropped and connect()
  // clears sent_, so the state goes out again.
  sent_ = announcement;
  send(socket_, MacMessage::state(*announcement).encoded());
  logger_.log(fmt::format("state sent, challenge={} lockChallenge={}",
                          shortText(announcement->challenge(Action::unlock)),
                          shortText(announcement->challenge(Action::lock))));
}

}  // namespace vantry
