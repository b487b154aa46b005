#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/FilterHost/LiveFlows.hpp"
#include "Platform/ProxyFlowSource/ConnectionQuota.hpp"
#include "Platform/ProxyFlowSource/ProxySettings.hpp"

namespace vantry {

// A SOCKS 5 and HTTP CONNECT proxy on a loopback port: every connection a client opens through
// it is one flow, handed to the system's filtering and carried out for real as judged. The flow
// calls come from the proxy's threads, several at once.
//
// Each thread runs a context of its own with a listening socket of its own on the same port, the
// kernel sharing the connections out among them; each connection lives on the thread that
// accepted it until its close: its accept, reads, writes and time-outs complete on the thread
// that waits for them, never handed over to another thread.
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
  std::size_t activeConnections() const { return quota_.total(); }

 private:
  void accept(asio::ip::tcp::acceptor& acceptor);

  ProxySettings settings_;
  LiveFlows& flows_;
  // Made at start, one per thread; destroying a context closes every connection that it still
  // serves.
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::ip::tcp::acceptor> acceptors_;  // one on each context
  std::uint16_t port_ = 0;
  ConnectionQuota quota_;
  std::vector<std::thread> threads_;
};

}  // namespace vantry
