/*
 * Carries one accepted client connection through its handshake, the filter's verdict, the connect
 * to the remote end and the relaying of bytes both ways. run() takes these steps in order in one
 * coroutine; relay() then works both directions at once, splicing both, or passing the outbound
 * one through an OutboundInspection until a verdict lets the rest be spliced. Errors come back as
 * return values or lead to closeBoth(), which makes pending socket operations fail so that the
 * coroutines unwind by themselves. The shared fields have no lock, because the sockets and timers
 * all use the client's executor.
 */
#include "Platform/ProxyFlowSource/ProxyConnection.hpp"

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <string>
#include <utility>

#include "Platform/ProcessFacts/AuditToken.hpp"
#include "Platform/ProxyFlowSource/SocketOwner.hpp"

namespace vantry {

namespace {

constexpr int protocolTCP = 6;
// Enough for any request a client sends in one piece; the handshake keeps what it needs itself.
constexpr std::size_t handshakeReadBytes = 1024;

// The result points into `storage`, which must outlive it: the first 4 bytes for IPv4, all 16 for
// IPv6.
std::span<const std::uint8_t> boundAddressBytes(const asio::ip::address& address,
                                                std::array<std::uint8_t, 16>& storage) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), storage.begin());
    return std::span<const std::uint8_t>(storage).first(4);
  }
  storage = address.to_v6().to_bytes();
  return storage;
}

// The four-iterator form of std::equal also compares lengths, so a mere prefix does not match. The
// casts are needed because std::tolower is undefined for negative char values.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

// `settings` and `flows` are kept as references and must outlive the connection.
ProxyConnection::ProxyConnection(asio::ip::tcp::socket client, const ProxySettings& settings,
                                 LiveFlows& flows, std::unique_ptr<ConnectionQuota::Ticket> ticket)
    : client_(std::move(client)),
      upstream_(client_.get_executor()),
      resolver_(client_.get_executor()),
      deadline_(client_.get_executor()),
      silenceTimer_(client_.get_executor()),
      settings_(settings),
      flows_(flows),
      ticket_(std::move(ticket)) {}

// The callback may run on another connection's thread, since the server's threads share one quota;
// posting moves the close to this connection's own thread. It holds only a weak pointer, so that
// the ticket, which the connection owns, does not keep the connection alive in turn.
void ProxyConnection::serve(std::shared_ptr<ProxyConnection> connection) {
  auto executor = connection->client_.get_executor();
  // Until its request is read, a newer connection of the same user may take its place.
  connection->ticket_->awaitRequest([executor, weak = std::weak_ptr(connection)] {
    asio::post(executor, [weak] {
      if (const auto self = weak.lock()) {
        self->closeBoth();
      }
    });
  });
  // The coroutine's parameter owns the connection, so the member coroutines it awaits can use a
  // bare `this`.
  asio::co_spawn(executor, run(std::move(connection)), asio::detached);
}

asio::awaitable<void> ProxyConnection::run(std::shared_ptr<ProxyConnection> self) {
  asio::error_code ignored;
  self->client_.set_option(asio::ip::tcp::no_delay(true), ignored);
  if (!co_await self->handshake()) {
    co_return;
  }
  // closeBoth() resets the ticket, so it may already be null here; that test has to come first.
  if (!self->ticket_ || !self->ticket_->requestRead()) {
    self->closeBoth();  // its place was given to a newer connection
    co_return;
  }
  const ConnectTarget target = self->handshake_.target();
  auto& flow = self->flow_;
  flow.identifier = FlowIdentifier::random();
  flow.socketProtocol = protocolTCP;
  if (target.isName()) {
    flow.remoteHostname = target.host;
  }
  asio::error_code endpointError;
  const auto clientEnd = self->client_.remote_endpoint(endpointError);
  const auto proxyEnd = self->client_.local_endpoint(endpointError);
  if (!endpointError) {
    // The lambda captures copies of the endpoints rather than the connection, so it does not
    // depend on how long the connection lives.
    flow.sourceAppAuditToken = SourceAuditToken([clientEnd, proxyEnd]() -> std::optional<Bytes> {
      const auto pid = SocketOwner().pid(clientEnd, proxyEnd);
      if (!pid) {
        return std::nullopt;
      }
      return AuditToken::forProcess(*pid).bytes();
    });
  }
  flow.remoteFlowEndpoint = HostPortEndpoint{target.host, target.port};

  const auto verdict = self->flows_.newFlow(flow).value;
  if (std::holds_alternative<NewFlowVerdict::Drop>(verdict)) {
    co_await self->refuse(ConnectRefusal::notAllowed);
    co_return;
  }
  if (const auto* filterData = std::get_if<NewFlowVerdict::FilterData>(&verdict)) {
    // A verdict that wants no outbound bytes, or a peek of 0, leaves this false, and the flow is
    // then spliced in both directions from the start.
    self->inspecting_ = filterData->filterOutbound && filterData->peekOutboundBytes > 0;
  }
  auto refusal = co_await self->connectUpstream(target);
  if (!refusal) {
    // The pipes are made only once the connect has succeeded, so a refused request takes no
    // descriptors for them.
    self->toUpstream_ = SplicePipe::make();
    self->toClient_ = SplicePipe::make();
    if (!self->toUpstream_ || !self->toClient_) {
      refusal = ConnectRefusal::failed;
    }
  }
  if (refusal) {
    // The filter was promised data that will now never come, so it is told of the end before the
    // client gets its refusal.
    self->endInspection();
    co_await self->refuse(*refusal);
    co_return;
  }
  co_await self->relay(verdict);
  // Covers the ways out of relay() that left the inspection open, such as a failed send. It does
  // nothing once inspectOutbound() or carryOut() has cleared `inspecting_`.
  self->endInspection();
  self->closeBoth();
}

asio::awaitable<bool> ProxyConnection::handshake() {
  // Armed once for the whole loop, so a client that sends its request byte by byte gains no extra
  // time. On expiry the close makes the pending read or write fail, and the loop ends through its
  // error branch.
  armDeadline(settings_.handshakeTimeout, [this] { closeBoth(); });
  std::array<std::uint8_t, handshakeReadBytes> buffer;
  for (;;) {
    asio::error_code error;
    const std::size_t count = co_await client_.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      disarmDeadline();
      co_return false;
    }
    auto step = handshake_.receive(std::span<const std::uint8_t>(buffer.data(), count));
    if (step.state == ProxyHandshake::Step::State::close) {
      disarmDeadline();
      co_await answerAndClose(step.reply);
      co_return false;
    }
    if (step.state == ProxyHandshake::Step::State::connect) {
      disarmDeadline();
      // A client that sent its request with its greeting gets the method selection with the
      // reply to the request: one write, and one wake-up of the client, fewer.
      unsentReply_ = std::move(step.reply);
      co_return true;
    }
    if (!step.reply.empty() && !co_await send(client_, step.reply)) {
      disarmDeadline();
      co_return false;
    }
  }
}

asio::awaitable<std::optional<ConnectRefusal>> ProxyConnection::connectUpstream(
    const ConnectTarget& target) {
  std::string host = target.host;
  std::uint16_t port = target.port;
  const auto override = std::find_if(
      settings_.connectOverrides.begin(), settings_.connectOverrides.end(),
      [&](const ConnectOverride& entry) {
        return entry.port == target.port && equalsIgnoringCase(entry.host, target.host);
      });
  const bool numeric = !target.isName() || override != settings_.connectOverrides.end();
  if (override != settings_.connectOverrides.end()) {
    host = override->address;
    port = override->addressPort;
  }
  // Either the resolve or the connect may be pending when time runs out, so the expiry ends both.
  armDeadline(settings_.connectTimeout, [this] {
    resolver_.cancel();
    asio::error_code ignored;
    upstream_.close(ignored);
  });
  asio::error_code error;
  asio::ip::tcp::resolver::results_type endpoints;
  // Text that is no address sets `error` and leaves `endpoints` empty, which skips the connect and
  // ends below as hostUnreachable.
  const auto address = numeric ? asio::ip::make_address(host, error) : asio::ip::address();
  if (numeric && !error) {
    // An address needs no resolver, whose thread would cost a hop each way.
    endpoints = asio::ip::tcp::resolver::results_type::create(
        asio::ip::tcp::endpoint(address, port), host, std::to_string(port));
  } else if (!numeric) {
    endpoints = co_await resolver_.async_resolve(host, std::to_string(port),
                                                 asio::ip::resolver_base::numeric_service,
                                                 asio::redirect_error(asio::use_awaitable, error));
  }
  if (!error) {
    co_await asio::async_connect(upstream_, endpoints,
                                 asio::redirect_error(asio::use_awaitable, error));
  }
  const bool timedOut = deadlinePassed_;
  disarmDeadline();
  if (!error) {
    asio::error_code ignored;
    upstream_.set_option(asio::ip::tcp::no_delay(true), ignored);
    co_return std::nullopt;
  }
  // Must be tested before the empty list: a time-out during the resolve also leaves no endpoints,
  // and would otherwise be reported as an unreachable host.
  if (timedOut) {
    co_return ConnectRefusal::timedOut;
  }
  if (endpoints.empty()) {
    co_return ConnectRefusal::hostUnreachable;
  }
  // When a name has several addresses they are tried in turn, and `error` is that of the last
  // attempt.
  if (error == asio::error::connection_refused) {
    co_return ConnectRefusal::connectionRefused;
  }
  if (error == asio::error::host_unreachable || error == asio::error::network_unreachable) {
    co_return ConnectRefusal::hostUnreachable;
  }
  co_return ConnectRefusal::failed;
}

asio::awaitable<void> ProxyConnection::relay(NewFlowVerdict::Value verdict) {
  using namespace asio::experimental::awaitable_operators;
  asio::error_code error;
  std::array<std::uint8_t, 16> storage{};
  const auto bound = upstream_.local_endpoint(error);
  // If the local address cannot be read, the reply is still sent, with an empty address and port
  // 0.
  const auto success = withUnsentReply(handshake_.successReply(
      error ? std::span<const std::uint8_t>() : boundAddressBytes(bound.address(), storage),
      error ? 0 : bound.port()));
  if (!co_await send(client_, success)) {
    co_return;
  }
  // Splicing wants sockets that never block.
  asio::error_code modeError;
  // A blocking splice would stop the thread, and with it the other connections that run on it.
  client_.native_non_blocking(true, modeError);
  if (!modeError) {
    upstream_.native_non_blocking(true, modeError);
  }
  if (modeError) {
    co_return;
  }
  noteActivity();
  watchSilence();
  // Data the client sent along with its request has already left the socket, so it must go
  // upstream, or through the inspection, before anything read later.
  const Bytes early = handshake_.takeEarlyData();
  if (!inspecting_) {
    if (!co_await send(upstream_, early)) {
      co_return;
    }
    // Waits for both directions, so one side can finish sending while the other goes on. An error
    // in either closes both sockets, which ends the other one too.
    co_await (splice(client_, upstream_, *toUpstream_) && splice(upstream_, client_, *toClient_));
    co_return;
  }
  clientBuffer_ = std::make_unique<Buffer>();
  // The get cannot fail: `inspecting_` is set only from a FilterData verdict.
  const auto& filterData = std::get<NewFlowVerdict::FilterData>(verdict);
  OutboundInspection inspection(filterData.peekOutboundBytes);
  const Bytes passed = inspection.receive(early);
  if (!co_await send(upstream_, passed)) {
    co_return;
  }
  co_await (inspectOutbound(std::move(inspection)) && splice(upstream_, client_, *toClient_));
}

// Moves bytes from socket to pipe to socket. The inner loop empties the pipe before the next fill,
// so EAGAIN from a fill means that the socket has nothing to read, not that the pipe is full.
asio::awaitable<void> ProxyConnection::splice(asio::ip::tcp::socket& from,
                                              asio::ip::tcp::socket& to, SplicePipe& pipe) {
  for (;;) {
    const ssize_t filled = pipe.fill(from.native_handle());
    if (filled == 0) {
      endSending(to);
      co_return;
    }
    asio::error_code error;
    if (filled < 0) {
      // errno is saved at once, before another call can change it.
      const int fault = errno;
      if (fault == EINTR) {
        continue;
      }
      if (fault != EAGAIN) {
        closeBoth();
        co_return;
      }
      co_await from.async_wait(asio::socket_base::wait_read,
                               asio::redirect_error(asio::use_awaitable, error));
      if (error) {
        closeBoth();
        co_return;
      }
      continue;
    }
    noteActivity();
    while (pipe.held() > 0) {
      if (pipe.drain(to.native_handle()) >= 0 || errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN) {
        closeBoth();
        co_return;
      }
      co_await to.async_wait(asio::socket_base::wait_write,
                             asio::redirect_error(asio::use_awaitable, error));
      if (error) {
        closeBoth();
        co_return;
      }
    }
  }
}

// Each pass does the first thing that applies: show the filter a look that is due, get its last
// word once the client has closed, or read more. Several looks can follow one read, since every
// verdict may make the next one due.
asio::awaitable<void> ProxyConnection::inspectOutbound(OutboundInspection inspection) {
  for (;;) {
    if (inspection.isLookDue()) {
      const auto verdict = flows_.outboundData(flow_, inspection.lookOffset(), inspection.look());
      if (!co_await carryOut(inspection.apply(verdict), inspection.hasClientClosed())) {
        co_return;
      }
      continue;
    }
    if (inspection.isComplete()) {
      // Cleared first, so that endInspection() does not report the completion a second time.
      inspecting_ = false;
      const auto verdict = flows_.outboundDataComplete(flow_);
      co_await carryOut(inspection.complete(verdict), true);
      co_return;
    }
    bool lookTimedOut = false;
    if (inspection.awaitsLargerLook()) {
      // The expiry cancels only this read and leaves the socket open. It writes to a local
      // variable by reference, so the deadline must be disarmed before this pass ends; the disarm
      // after the read does that on every path.
      armDeadline(settings_.largerLookTimeout, [this, &lookTimedOut] {
        lookTimedOut = true;
        cancelClientRead_.emit(asio::cancellation_type::total);
      });
    }
    asio::error_code error;
    // Cancelled reads take nothing from the socket, so no byte is lost to the time-out.
    const std::size_t count = co_await client_.async_read_some(
        asio::buffer(*clientBuffer_),
        asio::bind_cancellation_slot(cancelClientRead_.slot(),
                                     asio::redirect_error(asio::use_awaitable, error)));
    disarmDeadline();
    if (!error) {
      const Bytes passed =
          inspection.receive(std::span<const std::uint8_t>(clientBuffer_->data(), count));
      if (!co_await send(upstream_, passed)) {
        closeBoth();
        co_return;
      }
    } else if (error == asio::error::eof) {
      // The end of the client's data is no error here: the held bytes still need a verdict, which
      // the next pass asks for.
      inspection.clientClosed();
    } else if (error == asio::error::operation_aborted && lookTimedOut) {
      inspection.lookTimedOut();
    } else {
      closeBoth();
      co_return;
    }
  }
}

asio::awaitable<bool> ProxyConnection::carryOut(OutboundInspection::Outcome outcome,
                                                bool clientClosed) {
  using Next = OutboundInspection::Outcome::Next;
  if (outcome.next == Next::close) {
    inspecting_ = false;
    closeBoth();
    co_return false;
  }
  // The bytes let through go out before any splicing starts, which keeps the stream in order. If
  // the send fails, `inspecting_` stays set and run() reports the completion.
  if (!co_await send(upstream_, outcome.forward)) {
    closeBoth();
    co_return false;
  }
  if (outcome.next == Next::splice) {
    inspecting_ = false;
    // No read is pending at this point and none will use the buffer again, so its memory is given
    // back for the rest of the tunnel's life.
    clientBuffer_.reset();
    if (clientClosed) {
      // Reading a socket again after its end may wait for good.
      endSending(upstream_);
    } else {
      co_await splice(client_, upstream_, *toUpstream_);
    }
    co_return false;
  }
  co_return true;
}

// The bytes are not copied, so the caller must keep them until the write ends. Empty input counts
// as success and does not touch the time stamp.
asio::awaitable<bool> ProxyConnection::send(asio::ip::tcp::socket& to,
                                            std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    co_return true;
  }
  asio::error_code error;
  co_await asio::async_write(to, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, error));
  noteActivity();
  co_return !error;
}

asio::awaitable<void> ProxyConnection::refuse(ConnectRefusal refusal) {
  // The temporary reply lives until the whole co_await expression is done, so the span made from
  // it stays valid.
  co_await answerAndClose(withUnsentReply(handshake_.refusalReply(refusal)));
}

Bytes ProxyConnection::withUnsentReply(const Bytes& reply) {
  // The exchange empties the field, so the held-back answer is sent only once.
  Bytes answer = std::exchange(unsentReply_, {});
  answer.insert(answer.end(), reply.begin(), reply.end());
  return answer;
}

asio::awaitable<void> ProxyConnection::answerAndClose(std::span<const std::uint8_t> answer) {
  if (co_await send(client_, answer)) {
    asio::error_code ignored;
    client_.shutdown(asio::socket_base::shutdown_send, ignored);
  }
  closeBoth();
}

// Cancelling a timer cannot recall a handler that is already queued with success, so each handler
// also compares its generation. The first arming makes it 1 and disarming makes it 2; a queued
// handler still carrying 1 then does nothing. The handler owns the connection, which keeps a bare
// `this` in `onExpiry` valid.
void ProxyConnection::armDeadline(std::chrono::milliseconds after, std::function<void()> onExpiry) {
  const auto generation = ++deadlineGeneration_;
  deadlinePassed_ = false;
  deadline_.expires_after(after);
  deadline_.async_wait([self = shared_from_this(), generation,
                        onExpiry = std::move(onExpiry)](asio::error_code error) {
    if (!error && generation == self->deadlineGeneration_) {
      self->deadlinePassed_ = true;
      onExpiry();
    }
  });
}

void ProxyConnection::disarmDeadline() {
  ++deadlineGeneration_;
  deadline_.cancel();
}

void ProxyConnection::endSending(asio::ip::tcp::socket& to) {
  asio::error_code ignored;
  to.shutdown(asio::socket_base::shutdown_send, ignored);
  // Set before watchSilence(), which picks the limit by it and replaces the wait that runs under
  // the longer one.
  halfClosed_ = true;
  noteActivity();
  watchSilence();
}

// With a limit of 60 s and the last activity at 0 s, the timer is set for 60 s. If bytes move at
// 45 s, it finds only 15 s of silence when it fires and is set again for 105 s. Taking the smaller
// limit means that a half close never lengthens the wait.
void ProxyConnection::watchSilence() {
  const auto limit = halfClosed_ ? std::min(settings_.halfCloseTimeout, settings_.idleTimeout)
                                 : settings_.idleTimeout;
  // Activity only moves the time stamp; the timer looks at it when it fires and waits on.
  silenceTimer_.expires_at(lastActivity_ + limit);
  silenceTimer_.async_wait([self = shared_from_this(), limit](asio::error_code error) {
    // A wait that had already ended when the connection closed must not start another one.
    if (error || !self->client_.is_open()) {
      return;
    }
    if (std::chrono::steady_clock::now() - self->lastActivity_ >= limit) {
      self->closeBoth();
    } else {
      self->watchSilence();
    }
  });
}

// May be called repeatedly: the reset, the cancels and the closes do nothing the second time. The
// deadline is not cancelled here; the coroutine that armed it disarms it when its pending
// operation fails.
void ProxyConnection::closeBoth() {
  // The place is free before the client can see the close, so it may use it at once.
  ticket_.reset();
  asio::error_code ignored;
  silenceTimer_.cancel();
  resolver_.cancel();
  client_.close(ignored);
  upstream_.close(ignored);
}

// The verdict returned is dropped, because no held bytes will be forwarded any more.
void ProxyConnection::endInspection() {
  if (inspecting_) {
    inspecting_ = false;
    flows_.outboundDataComplete(flow_);
  }
}

}  // namespace vantry
