#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "Platform/FilterHost/LiveFlows.hpp"
#include "Platform/ProxyFlowSource/OutboundInspection.hpp"
#include "Platform/ProxyFlowSource/ProxyHandshake.hpp"
#include "Platform/ProxyFlowSource/ProxySettings.hpp"

namespace vantry {

// One client connection of the proxy, from its handshake to its close: one flow. Runs as a
// coroutine on a context that one thread runs, so its steps never overlap; the flow calls are
// made from that thread.
class ProxyConnection : public std::enable_shared_from_this<ProxyConnection> {
 public:
  ProxyConnection(asio::ip::tcp::socket client, const ProxySettings& settings,
                  LiveFlows& flows, std::shared_ptr<std::atomic<std::size_t>> active);
  ProxyConnection(const ProxyConnection&) = delete;
  ProxyConnection& operator=(const ProxyConnection&) = delete;
  ~ProxyConnection();

  static void serve(std::shared_ptr<ProxyConnection> connection);

 private:
  static constexpr std::size_t bufferBytes = 32768;
  using Buffer = std::array<std::uint8_t, bufferBytes>;

  static asio::awaitable<void> run(std::shared_ptr<ProxyConnection> self);
  // Reads the request; true when it asks for a connection.
  asio::awaitable<bool> handshake();
  asio::awaitable<std::optional<ConnectRefusal>> connectUpstream(const ConnectTarget& target);
  asio::awaitable<void> relay(NewFlowVerdict::Value verdict);
  // Copies one direction until it ends, passing the end on as a half close.
  asio::awaitable<void> splice(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to,
                               Buffer& buffer);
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
  void closeBoth();
  void endInspection();

  asio::ip::tcp::socket client_;
  asio::ip::tcp::socket upstream_;
  asio::ip::tcp::resolver resolver_;
  asio::steady_timer deadline_;
  std::uint64_t deadlineGeneration_ = 0;
  bool deadlinePassed_ = false;
  asio::cancellation_signal cancelClientRead_;
  const ProxySettings& settings_;
  LiveFlows& flows_;
  std::shared_ptr<std::atomic<std::size_t>> active_;
  ProxyHandshake handshake_;
  Bytes unsentReply_;  // the handshake's last answer, sent with the reply to the request
  FilterSocketFlow flow_;
  bool inspecting_ = false;  // the filter still expects this flow's data or its completion
  std::unique_ptr<Buffer> clientBuffer_;
  std::unique_ptr<Buffer> upstreamBuffer_;
};

}  // namespace vantry
