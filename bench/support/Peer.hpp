#pragma once

#include <openssl/ssl.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vantry::bench {

inline constexpr std::size_t requestBytes = 100;
inline constexpr std::size_t bulkBytes = 64 << 20;
inline constexpr const char* siteName = "bench.test";

// A TLS server context with a self-signed certificate for the site, made anew. Every handshake
// is a full one, and nothing is sent after it but the answer.
std::shared_ptr<SSL_CTX> serverContext();

// The server end of the benchmarks' connections: echoes a request and waits for the client to
// close; on a request of one byte 'B' sends bulkBytes and closes. Threads that each take the next
// connection, so that no thread is started per connection in the measured time; they never stop.
class Peer {
 public:
  // Listens on `address`, at `port` (0: one of its own choosing), in TLS with `tls`.
  Peer(const std::string& address, std::uint16_t port, std::shared_ptr<SSL_CTX> tls = nullptr);
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void talkTLS(asio::ip::tcp::socket& socket);

  std::shared_ptr<SSL_CTX> tls_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
};

// The client's side on a connected socket: one request and its echo in TLS (the handshake
// included); true once the whole answer came.
bool tlsRequest(SSL_CTX* client, int socket);
// Asks for the bulk transfer and reads it to its end, in TLS where `client` is given; the bytes
// received.
std::size_t bulkTransfer(SSL_CTX* client, int socket);

}  // namespace vantry::bench
