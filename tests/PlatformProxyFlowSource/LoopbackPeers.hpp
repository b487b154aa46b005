#pragma once

#include <poll.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "VantryCore/Bytes.hpp"

namespace vantry::loopback {

// How long a peer waits for something that should happen at once, before it calls it a failure.
constexpr std::chrono::seconds patience{10};

// Whether `socket` has something to read (bytes, an end or an error) within `patience`.
inline bool awaitReadable(asio::ip::tcp::socket& socket) {
  pollfd wanted{socket.native_handle(), POLLIN, 0};
  return ::poll(&wanted, 1, static_cast<int>(std::chrono::milliseconds(patience).count())) == 1;
}

// A TCP server on 127.0.0.1, port 0, that echoes what each client sends and keeps a copy.
class EchoServer {
 public:
  EchoServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoServer() {
    stopping_ = true;
    asio::error_code ignored;
    asio::ip::tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
    for (auto& worker : workers_) {
      worker.join();
    }
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::size_t accepted() const { return accepted_.load(); }
  Bytes received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    while (!stopping_) {
      asio::error_code error;
      auto socket = acceptor_.accept(error);
      if (error || stopping_) {
        return;
      }
      ++accepted_;
      workers_.emplace_back([this, socket = std::move(socket)]() mutable {
        std::uint8_t buffer[16384];
        for (;;) {
          asio::error_code readError;
          const auto count = socket.read_some(asio::buffer(buffer), readError);
          if (readError) {
            return;
          }
          {
            std::lock_guard lock(mutex_);
            received_.insert(received_.end(), buffer, buffer + count);
          }
          asio::write(socket, asio::buffer(buffer, count), readError);
        }
      });
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  mutable std::mutex mutex_;
  Bytes received_;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// A TCP server on 127.0.0.1, port 0, that takes one connection and never sends on it; it may end
// its own sending at once. It notes when the other side ends the connection, and keeps its own
// end open until it is destroyed.
class SilentServer {
 public:
  explicit SilentServer(bool endsSending)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, endsSending] { serve(endsSending); });
  }
  ~SilentServer() {
    if (!accepted_) {
      asio::error_code ignored;
      asio::ip::tcp::socket wake(io_);
      wake.connect(acceptor_.local_endpoint(), ignored);
    }
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Waits (bounded) until the other side has ended the connection.
  bool awaitEnd() {
    std::unique_lock lock(mutex_);
    endedChanged_.wait_for(lock, patience, [this] { return ended_; });
    return ended_;
  }

 private:
  void serve(bool endsSending) {
    asio::error_code error;
    auto socket = acceptor_.accept(error);
    accepted_ = true;
    if (error) {
      return;
    }
    if (endsSending) {
      socket.shutdown(asio::socket_base::shutdown_send, error);
    }
    std::uint8_t buffer[256];
    while (awaitReadable(socket)) {
      socket.read_some(asio::buffer(buffer), error);
      if (error) {
        std::lock_guard lock(mutex_);
        ended_ = true;
        endedChanged_.notify_all();
        break;
      }
    }
    held_.emplace(std::move(socket));
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> accepted_{false};
  std::mutex mutex_;
  std::condition_variable endedChanged_;
  bool ended_ = false;
  std::optional<asio::ip::tcp::socket> held_;
  std::thread thread_;
};

// A blocking client of the proxy.
class ProxyClient {
 public:
  explicit ProxyClient(std::uint16_t proxyPort) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), proxyPort});
  }

  // The SOCKS greeting and a CONNECT to a host name; gives the reply code.
  int socksConnect(std::string_view host, std::uint16_t port) {
    Bytes request{0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x03, static_cast<std::uint8_t>(host.size())};
    request.insert(request.end(), host.begin(), host.end());
    request.push_back(static_cast<std::uint8_t>(port >> 8));
    request.push_back(static_cast<std::uint8_t>(port));
    send(request);
    const Bytes method = read(2);
    if (method != Bytes{0x05, 0x00}) {
      return -1;
    }
    const Bytes reply = read(10);
    return reply.size() == 10 ? reply[1] : -1;
  }

  // The first line of the answer to "CONNECT host:port".
  std::string httpConnect(std::string_view host, std::uint16_t port) {
    const std::string request =
        "CONNECT " + std::string(host) + ":" + std::to_string(port) + " HTTP/1.1\r\n\r\n";
    send(Bytes(request.begin(), request.end()));
    std::string head;
    std::uint8_t byte = 0;
    asio::error_code error;
    while (head.find("\r\n\r\n") == std::string::npos &&
           asio::read(socket_, asio::buffer(&byte, 1), error) == 1) {
      head.push_back(static_cast<char>(byte));
    }
    return head.substr(0, head.find("\r\n"));
  }

  void send(const Bytes& bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // Up to `count` bytes; fewer when the proxy closed first.
  Bytes read(std::size_t count) {
    Bytes bytes(count);
    asio::error_code error;
    bytes.resize(asio::read(socket_, asio::buffer(bytes), error));
    return bytes;
  }

  // Whether the proxy closes the connection (reading gives an end or a reset) within `patience`.
  bool isClosedByProxy() {
    if (!awaitReadable(socket_)) {
      return false;
    }
    std::uint8_t byte = 0;
    asio::error_code error;
    socket_.read_some(asio::buffer(&byte, 1), error);
    return error == asio::error::eof || error == asio::error::connection_reset;
  }

  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

}  // namespace vantry::loopback
