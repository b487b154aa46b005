/*
 * Turns the client's opening bytes into steps that tell the caller what to send and whether to
 * read on, connect or close. Bytes gather in `pending_`, the first one fixes the protocol for
 * good, and the parser for that protocol then runs over the buffer from its start on each call. A
 * parsed message is cut off the front, so once a step says `connect`, `target_` is set and
 * whatever is left belongs to the tunnel. The final answer is built later, by `successReply` or
 * `refusalReply`, in the protocol chosen here.
 */
#include "Platform/ProxyFlowSource/ProxyHandshake.hpp"

#include <cctype>
#include <utility>

#include "Platform/ProxyFlowSource/HttpConnectRequest.hpp"
#include "Platform/ProxyFlowSource/Socks5Request.hpp"

namespace vantry {

namespace {

constexpr std::uint8_t socksVersion = 0x05;

Socks5Reply socks5Refusal(ConnectRefusal refusal) {
  switch (refusal) {
    case ConnectRefusal::notAllowed:
      return Socks5Reply::connectionNotAllowedByRuleset;
    case ConnectRefusal::hostUnreachable:
      return Socks5Reply::hostUnreachable;
    case ConnectRefusal::connectionRefused:
      return Socks5Reply::connectionRefused;
    case ConnectRefusal::timedOut:
      // SOCKS 5 defines no reply code for a time-out; an expired TTL is the nearest it has.
      return Socks5Reply::ttlExpired;
    case ConnectRefusal::failed:
      break;
  }
  return Socks5Reply::generalFailure;
}

HttpConnectStatus httpRefusal(ConnectRefusal refusal) {
  switch (refusal) {
    case ConnectRefusal::notAllowed:
      return HttpConnectStatus::forbidden;
    case ConnectRefusal::timedOut:
      return HttpConnectStatus::gatewayTimeout;
    // An unresolved name, a refused connection and any other failure all give the same status, so
    // an HTTP client cannot tell them apart.
    default:
      return HttpConnectStatus::badGateway;
  }
}

void consume(Bytes& bytes, std::size_t count) {
  bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

}  // namespace

ProxyHandshake::Step ProxyHandshake::receive(std::span<const std::uint8_t> bytes) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  if (pending_.empty()) {
    return {Step::State::needMoreBytes, {}};
  }
  if (protocol_ == Protocol::undecided) {
    // Unsigned, as `std::isalpha` requires: a byte such as 0x80 must not reach it as a negative
    // value.
    const std::uint8_t first = pending_.front();
    protocol_ = first == socksVersion ? Protocol::socks5 : Protocol::httpConnect;
    // An HTTP request begins with its method's letters; anything else is refused at once
    // rather than waited on.
    if (protocol_ == Protocol::httpConnect && !std::isalpha(first)) {
      return {Step::State::close, httpConnectResponse(HttpConnectStatus::badRequest)};
    }
  }
  return protocol_ == Protocol::socks5 ? receiveSocks5() : receiveHttpConnect();
}

ProxyHandshake::Step ProxyHandshake::receiveSocks5() {
  Bytes reply;
  if (!methodSelected_) {
    const auto greeting = parseSocks5Greeting(pending_);
    if (std::holds_alternative<Socks5GreetingParse::NeedMoreBytes>(greeting.value)) {
      return {Step::State::needMoreBytes, {}};
    }
    const auto* complete = std::get_if<Socks5GreetingParse::Complete>(&greeting.value);
    if (complete == nullptr || !complete->offersNoAuthentication) {
      return {Step::State::close, socks5MethodSelection(false)};
    }
    // Only the greeting goes. If 05 01 00 arrives with the request right behind it, three bytes
    // are removed and the request is parsed in this same call.
    consume(pending_, complete->consumed);
    methodSelected_ = true;
    reply = socks5MethodSelection(true);
  }
  auto request = parseSocks5Request(pending_);
  if (std::holds_alternative<Socks5RequestParse::NeedMoreBytes>(request.value)) {
    // `reply` holds the method selection only in the call that took the greeting; the client may
    // be waiting for it before sending its request. Later calls return it empty, so it is not sent
    // twice.
    return {Step::State::needMoreBytes, std::move(reply)};
  }
  if (const auto* refused = std::get_if<Socks5RequestParse::Refused>(&request.value)) {
    const auto refusal = socks5Reply(refused->reply);
    // Appended, since a method selection made in this call must reach the client before the
    // refusal.
    reply.insert(reply.end(), refusal.begin(), refusal.end());
    return {Step::State::close, std::move(reply)};
  }
  auto& connect = std::get<Socks5RequestParse::Connect>(request.value);
  consume(pending_, connect.consumed);
  target_ = std::move(connect.target);
  return {Step::State::connect, std::move(reply)};
}

ProxyHandshake::Step ProxyHandshake::receiveHttpConnect() {
  auto request = parseHttpConnect(pending_);
  if (std::holds_alternative<HttpConnectParse::NeedMoreBytes>(request.value)) {
    return {Step::State::needMoreBytes, {}};
  }
  if (const auto* refused = std::get_if<HttpConnectParse::Refused>(&request.value)) {
    return {Step::State::close, httpConnectResponse(refused->status)};
  }
  auto& connect = std::get<HttpConnectParse::Connect>(request.value);
  consume(pending_, connect.consumed);
  target_ = std::move(connect.target);
  return {Step::State::connect, {}};
}

// Leaves `pending_` empty, so a second call returns nothing.
Bytes ProxyHandshake::takeEarlyData() { return std::exchange(pending_, {}); }

Bytes ProxyHandshake::successReply(std::span<const std::uint8_t> boundAddress,
                                   std::uint16_t boundPort) const {
  if (protocol_ == Protocol::socks5) {
    return socks5Reply(Socks5Reply::succeeded, boundAddress, boundPort);
  }
  return httpConnectResponse(HttpConnectStatus::connectionEstablished);
}

Bytes ProxyHandshake::refusalReply(ConnectRefusal refusal) const {
  if (protocol_ == Protocol::socks5) {
    return socks5Reply(socks5Refusal(refusal));
  }
  return httpConnectResponse(httpRefusal(refusal));
}

}  // namespace vantry
