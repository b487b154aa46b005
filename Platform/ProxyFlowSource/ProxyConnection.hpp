#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "Platform/FilterHost/LiveFlows.hpp"
#include "Platform/ProxyFlowSource/ConnectionQuota.hpp"
#include "Platform/ProxyFlowSource/OutboundInspection.hpp"
#include "Platform/ProxyFlowSource/ProxyHandshake.hpp"
#include "Platform/ProxyFlowSource/ProxySettings.hpp"
#include "Platform/ProxyFlowSource/SplicePipe.hpp"

namespace vantry {

// One client connection of the proxy, from its handshake to its close: one flow. Runs as a
// coroutine on a context that one thread runs, so its steps never overlap; the flow calls are
// made from that thread. What the filter need not see is carried inside the kernel; a buffer of
// this process's own is taken only for outbound bytes that the filter inspects.
class ProxyConnection : public std::enable_shared_from_this<ProxyConnection> {
 public:
  ProxyConnection(asio::ip::tcp::socket client, const ProxySettings& settings, LiveFlows& flows,
                  std::unique_ptr<ConnectionQuota::Ticket> ticket);
  ProxyConnection(const ProxyConnection&) = delete;
  ProxyConnection& operator=(const ProxyConnection&) = delete;

  static void serve(std::shared_ptr<ProxyConnection> connection);

 private:
  static constexpr std::size_t bufferBytes = 32768;
  using Buffer = std::array<std::uint8_t, bufferBytes>;

  static asio::awaitable<void> run(std::shared_ptr<ProxyConnection> self);
  // Reads the request; true when it asks for a connection.
  asio::awaitable<bool> handshake();
  asio::awaitable<std::optional<ConnectRefusal>> connectUpstream(const ConnectTarget& target);
  asio::awaitable<void> relay(NewFlowVerdict::Value verdict);
  // Carries one direction through `pipe` until it ends, passing the end on as a half close.
  asio::awaitable<void> splice(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to,
                               SplicePipe& pipe);
  asio::awaitable<void> inspectOutbound(OutboundInspection inspection);
  // Carries out what a data verdict gave; false when the outbound side is done. A client that
  // has closed is not read again: its end is passed on at once.
  asio::awaitable<bool> carryOut(OutboundInspection::Outcome outcome, bool clientClosed);
  asio::awaitable<bool> send(asio::ip::tcp::socket& to, std::span<const std::uint8_t> bytes);
  asio::awaitable<void> refuse(ConnectRefusal refusal);
  // The handshake's answer still unsent, followed by `reply`.
  Bytes withUnsentReply(const Bytes& reply);
  // Sends a last answer, then closes without losing it to a reset.
  asio::awaitable<void> answerAndClose(std::span<const std::uint8_t> answer);

  // One deadline at a time; disarming makes sure that an expiry already queued does nothing.
  void armDeadline(std::chrono::milliseconds after, std::function<void()> onExpiry);
  void disarmDeadline();
  // One direction has ended: pass the end on, and from now on allow only the half-close time-out.
  void endSending(asio::ip::tcp::socket& to);
  // Closes the tunnel once it has been silent for its limit: the idle time-out, or the shorter
  // half-close time-out once one direction has ended.
  void watchSilence();
  void noteActivity() { lastActivity_ = std::chrono::steady_clock::now(); }
  void closeBoth();
  void endInspection();

  asio::ip::tcp::socket client_;
  asio::ip::tcp::socket upstream_;
  asio::ip::tcp::resolver resolver_;
  asio::steady_timer deadline_;
  std::uint64_t deadlineGeneration_ = 0;
  bool deadlinePassed_ = false;
  asio::steady_timer silenceTimer_;
  std::chrono::steady_clock::time_point lastActivity_;
  bool halfClosed_ = false;  // one direction has ended
  asio::cancellation_signal cancelClientRead_;
  const ProxySettings& settings_;
  LiveFlows& flows_;
  std::unique_ptr<ConnectionQuota::Ticket> ticket_;
  ProxyHandshake handshake_;
  Bytes unsentReply_;  // the handshake's last answer, sent with the reply to the request
  FilterSocketFlow flow_;
  bool inspecting_ = false;  // the filter still expects this flow's data or its completion
  std::unique_ptr<Buffer> clientBuffer_;  // made when the outbound bytes are inspected
  std::optional<SplicePipe> toUpstream_;
  std::optional<SplicePipe> toClient_;
};

}  // namespace vantry
