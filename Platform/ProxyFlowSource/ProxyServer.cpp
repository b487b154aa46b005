#include "Platform/ProxyFlowSource/ProxyServer.hpp"

#include <fmt/format.h>

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "Platform/ProxyFlowSource/ProxyConnection.hpp"

namespace vantry {

ProxyServer::ProxyServer(ProxySettings settings, LiveFlows& flows)
    : settings_(std::move(settings)),
      flows_(flows),
      active_(std::make_shared<std::atomic<std::size_t>>(0)) {}

ProxyServer::~ProxyServer() { stop(); }

std::optional<std::string> ProxyServer::start() {
  asio::error_code error;
  const auto address = asio::ip::make_address(settings_.listenAddress, error);
  if (error) {
    return fmt::format("not an IP address: {}", settings_.listenAddress);
  }
  if (!address.is_loopback()) {
    return fmt::format("the proxy listens only on a loopback address, not {}",
                       settings_.listenAddress);
  }
  if (io_) {
    return "the proxy is already started";
  }
  const asio::ip::tcp::endpoint endpoint(address, settings_.listenPort);
  auto io = std::make_unique<asio::io_context>();
  asio::ip::tcp::acceptor acceptor(*io);
  acceptor.open(endpoint.protocol(), error);
  if (!error) {
    acceptor.set_option(asio::socket_base::reuse_address(true), error);
  }
  if (!error) {
    acceptor.bind(endpoint, error);
  }
  if (!error) {
    acceptor.listen(asio::socket_base::max_listen_connections, error);
  }
  if (error) {
    return fmt::format("cannot listen on {}:{}: {}", settings_.listenAddress,
                       settings_.listenPort, error.message());
  }
  port_ = acceptor.local_endpoint().port();
  io_ = std::move(io);
  acceptor_.emplace(std::move(acceptor));
  accept();
  for (unsigned i = 0; i < std::max(1u, settings_.threads); ++i) {
    threads_.emplace_back([this] { io_->run(); });
  }
  return std::nullopt;
}

void ProxyServer::stop() {
  if (!io_) {
    return;
  }
  io_->stop();
  for (auto& thread : threads_) {
    thread.join();
  }
  threads_.clear();
  acceptor_.reset();
  io_.reset();
}

void ProxyServer::accept() {
  acceptor_->async_accept(
      asio::make_strand(*io_), [this](asio::error_code error, asio::ip::tcp::socket client) {
        if (error == asio::error::operation_aborted) {
          return;
        }
        if (error) {
          // Out of descriptors or memory, most likely: try again shortly rather than spin.
          auto pause = std::make_shared<asio::steady_timer>(*io_, std::chrono::milliseconds(100));
          pause->async_wait([this, pause](asio::error_code) { accept(); });
          return;
        }
        {
          asio::error_code peerError;
          const auto peer = client.remote_endpoint(peerError);
          // Only programs on this machine; beyond the connection limit a client is turned away
          // before it costs anything.
          if (!peerError && peer.address().is_loopback() &&
              active_->load() < settings_.maximumConnections) {
            ProxyConnection::serve(std::make_shared<ProxyConnection>(std::move(client), settings_,
                                                                     flows_, active_));
          }
        }
        accept();
      });
}

}  // namespace vantry
