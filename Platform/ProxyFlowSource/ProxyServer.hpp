#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "Platform/FilterHost/LiveFlows.hpp"
#include "Platform/ProxyFlowSource/ProxySettings.hpp"

namespace vantry {

// A SOCKS 5 and HTTP CONNECT proxy on a loopback port: every connection a client opens through
// it is one flow, handed to the system's filtering and carried out for real as judged. The flow
// calls come from the proxy's threads, several at once.
class ProxyServer {
 public:
  ProxyServer(ProxySettings settings, LiveFlows& flows);
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;
  ~ProxyServer();

  // Binds the listening socket and starts serving; an error text when it cannot.
  std::optional<std::string> start();
  // Stops accepting, waits for the threads and closes every connection.
  void stop();

  // The port listened on, once started.
  std::uint16_t port() const { return port_; }
  // Connections open now.
  std::size_t activeConnections() const { return active_->load(); }

 private:
  void accept();

  ProxySettings settings_;
  LiveFlows& flows_;
  // Made at start; destroying the context closes every connection that it still serves.
  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  std::shared_ptr<std::atomic<std::size_t>> active_;
  std::vector<std::thread> threads_;
};

}  // namespace vantry
