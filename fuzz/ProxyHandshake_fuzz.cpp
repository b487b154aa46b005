// The proxy reads the opening bytes of every program on the machine that connects to it. The
// SOCKS 5 and HTTP CONNECT readers must never crash or read past what they are given; a complete
// request consumes no more than it was given and no more than a request may hold, and the same
// bytes with anything after them read the same; a target they give is one that would be accepted
// again as such. The handshake built on them must answer the same whether the bytes come at once
// or in pieces, and never hold more than one request's worth of bytes while it waits.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <span>

#include "Platform/ProxyFlowSource/HttpConnectRequest.hpp"
#include "Platform/ProxyFlowSource/ProxyHandshake.hpp"
#include "Platform/ProxyFlowSource/Socks5Request.hpp"

namespace {

using namespace vantry;

// The longest greeting (255 methods) and request (a 255-byte name).
constexpr std::size_t maximumSocks5Greeting = 2 + 255;
constexpr std::size_t maximumSocks5Request = 4 + 1 + 255 + 2;

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// Exactly `count` bytes in a buffer of their own, so that reading one byte more is caught.
class Copy {
 public:
  Copy(const std::uint8_t* data, std::size_t count)
      : bytes_(std::make_unique<std::uint8_t[]>(count)), count_(count) {
    std::copy(data, data + count, bytes_.get());
  }
  std::span<const std::uint8_t> span() const { return {bytes_.get(), count_}; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t count_;
};

void checkTarget(const ConnectTarget& target) {
  require(ConnectTarget::fromHost(target.host, target.port) == target);
}

// A complete parse of `bytes` consuming c bytes: the first c bytes alone give the same answer,
// and one byte fewer is not yet a request.
template <typename Parse, typename Parser>
void checkComplete(Parser parser, std::span<const std::uint8_t> bytes, const Parse& whole,
                   std::size_t consumed, std::size_t maximum) {
  require(consumed > 0 && consumed <= bytes.size() && consumed <= maximum);
  const Copy exact(bytes.data(), consumed);
  require(parser(exact.span()) == whole);
  const Copy shorter(bytes.data(), consumed - 1);
  require(std::holds_alternative<typename Parse::NeedMoreBytes>(parser(shorter.span()).value));
}

void checkParsers(std::span<const std::uint8_t> bytes) {
  const auto greeting = parseSocks5Greeting(bytes);
  if (const auto* complete = std::get_if<Socks5GreetingParse::Complete>(&greeting.value)) {
    checkComplete(parseSocks5Greeting, bytes, greeting, complete->consumed, maximumSocks5Greeting);
  }
  const auto socks = parseSocks5Request(bytes);
  if (const auto* connect = std::get_if<Socks5RequestParse::Connect>(&socks.value)) {
    checkTarget(connect->target);
    checkComplete(parseSocks5Request, bytes, socks, connect->consumed, maximumSocks5Request);
  }
  const auto http = parseHttpConnect(bytes);
  if (const auto* connect = std::get_if<HttpConnectParse::Connect>(&http.value)) {
    checkTarget(connect->target);
    checkComplete(parseHttpConnect, bytes, http, connect->consumed,
                  HttpConnectParse::maximumHeadBytes);
  }
  if (std::holds_alternative<HttpConnectParse::NeedMoreBytes>(http.value)) {
    require(bytes.size() < HttpConnectParse::maximumHeadBytes);
  }
}

// What a handshake made of all it was given, in order.
struct Outcome {
  ProxyHandshake::Step::State state = ProxyHandshake::Step::State::needMoreBytes;
  Bytes replies;
  std::optional<ConnectTarget> target;
  Bytes early;  // with `connect`: what followed the request, fed or not
  std::size_t fed = 0;
  bool operator==(const Outcome&) const = default;
};

Outcome handshake(std::span<const std::uint8_t> bytes, std::size_t pieceSize) {
  ProxyHandshake handshake;
  Outcome outcome;
  while (outcome.state == ProxyHandshake::Step::State::needMoreBytes &&
         outcome.fed < bytes.size()) {
    const std::size_t count = std::min(pieceSize, bytes.size() - outcome.fed);
    const Copy piece(bytes.data() + outcome.fed, count);
    auto step = handshake.receive(piece.span());
    outcome.fed += count;
    outcome.state = step.state;
    outcome.replies.insert(outcome.replies.end(), step.reply.begin(), step.reply.end());
  }
  if (outcome.state == ProxyHandshake::Step::State::connect) {
    outcome.target = handshake.target();
    checkTarget(*outcome.target);
    outcome.early = handshake.takeEarlyData();
    outcome.early.insert(outcome.early.end(), bytes.begin() + outcome.fed, bytes.end());
    const std::size_t request = bytes.size() - outcome.early.size();
    require(request <= (handshake.protocol() == ProxyHandshake::Protocol::socks5
                            ? maximumSocks5Greeting + maximumSocks5Request
                            : HttpConnectParse::maximumHeadBytes));
    // Where the handshake stopped depends on the pieces; what it read does not.
    outcome.fed = 0;
  } else if (outcome.state == ProxyHandshake::Step::State::needMoreBytes) {
    require(outcome.fed < (handshake.protocol() == ProxyHandshake::Protocol::socks5
                               ? maximumSocks5Greeting + maximumSocks5Request
                               : HttpConnectParse::maximumHeadBytes));
  } else {
    outcome.fed = 0;
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Copy whole(data, size);
  checkParsers(whole.span());
  const auto atOnce = handshake(whole.span(), std::max<std::size_t>(size, 1));
  // Pieces of a size the input picks, and byte by byte where that stays cheap: the handshake
  // reads its pending bytes from the start on each piece.
  const std::size_t pieceSize = 1 + (size == 0 ? 0 : data[size - 1] % 64);
  require(handshake(whole.span(), pieceSize) == atOnce);
  if (size <= 1024) {
    require(handshake(whole.span(), 1) == atOnce);
  }
  return 0;
}
