// The local proxy against direct connections to the same peer on loopback, in the same run:
// a short request (connect, 100 bytes there and back, close) in plain TCP and in TLS, one client
// at a time and 50 at once, through an allowed flow and through one whose first bytes the filter
// looks at; and a bulk transfer of 64 MiB through an allowed flow, in plain TCP (also through a
// bare relay, for the least that a second connection costs) and in TLS.
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "Platform/FilterHost/LiveFlows.hpp"
#include "Platform/ProxyFlowSource/ProxyServer.hpp"

namespace vantry {
namespace {

using asio::ip::tcp;

constexpr std::size_t requestBytes = 100;
constexpr std::size_t bulkBytes = 64 << 20;
constexpr std::size_t tlsRecordBytes = 16384;
constexpr int peerThreads = 64;  // more than the clients at once, so none waits for the peer
const char* const siteName = "bench.test";

enum class Route { direct, proxy, peeked, relayed };

// The filter's cheapest answers, so that only the proxy itself is measured: every flow allowed
// at once, or allowed at the first look at its outbound bytes.
class AllowingFlows final : public LiveFlows {
 public:
  explicit AllowingFlows(bool peeks) : peeks_(peeks) {}
  NewFlowVerdict newFlow(const FilterFlow&) override {
    return peeks_ ? NewFlowVerdict::filterData(false, 0, true, 4096) : NewFlowVerdict::allow();
  }
  DataVerdict outboundData(const FilterFlow&, std::uint64_t,
                           std::span<const std::uint8_t>) override {
    return DataVerdict::allow();
  }
  DataVerdict outboundDataComplete(const FilterFlow&) override { return DataVerdict::allow(); }

 private:
  bool peeks_;
};

// A self-signed certificate for the site, made once.
std::shared_ptr<SSL_CTX> serverContext() {
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(siteName), -1, -1, 0);
  X509_set_issuer_name(certificate, name);
  X509_sign(certificate, key, EVP_sha256());
  SSL_CTX_use_certificate(context.get(), certificate);
  SSL_CTX_use_PrivateKey(context.get(), key);
  // A full handshake every time, and nothing sent after it but the answer.
  SSL_CTX_set_num_tickets(context.get(), 0);
  SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
  X509_free(certificate);
  EVP_PKEY_free(key);
  return context;
}

// Echoes a request and waits for the client to close; on a request of one byte 'B' sends
// bulkBytes and closes. Threads that each take the next connection, so that no thread is
// started per connection in the measured time.
class Peer {
 public:
  explicit Peer(std::shared_ptr<SSL_CTX> tls = nullptr)
      : tls_(std::move(tls)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    acceptor_.listen(asio::socket_base::max_listen_connections);
    for (int i = 0; i < peerThreads; ++i) {
      std::thread([this] {
        asio::io_context io;
        for (;;) {
          const int accepted = ::accept(acceptor_.native_handle(), nullptr, nullptr);
          if (accepted >= 0) {
            tcp::socket socket(io, tcp::v4(), accepted);
            socket.set_option(tcp::no_delay(true));
            tls_ ? talkTLS(socket) : talk(socket);
          }
        }
      }).detach();
    }
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  static void talk(tcp::socket& socket) {
    std::vector<std::uint8_t> buffer(1 << 16);
    asio::error_code error;
    const std::size_t count = socket.read_some(asio::buffer(buffer), error);
    if (error) {
      return;
    }
    if (count == 1 && buffer[0] == 'B') {
      for (std::size_t sent = 0; sent < bulkBytes && !error; sent += buffer.size()) {
        asio::write(socket, asio::buffer(buffer), error);
      }
      return;
    }
    asio::write(socket, asio::buffer(buffer.data(), count), error);
    socket.read_some(asio::buffer(buffer), error);  // until the client closes
  }

  void talkTLS(tcp::socket& socket) {
    SSL* tls = SSL_new(tls_.get());
    SSL_set_fd(tls, socket.native_handle());
    std::vector<std::uint8_t> buffer(tlsRecordBytes);
    if (SSL_accept(tls) == 1) {
      const int count = SSL_read(tls, buffer.data(), static_cast<int>(requestBytes));
      if (count == 1 && buffer[0] == 'B') {
        for (std::size_t sent = 0; sent < bulkBytes; sent += buffer.size()) {
          if (SSL_write(tls, buffer.data(), static_cast<int>(buffer.size())) <= 0) {
            break;
          }
        }
      } else if (count > 0 && SSL_write(tls, buffer.data(), count) == count) {
        SSL_read(tls, buffer.data(), static_cast<int>(buffer.size()));  // until the client closes
      }
    }
    SSL_free(tls);
  }

  std::shared_ptr<SSL_CTX> tls_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
};

// The least any relay adds, to tell the proxy's own cost from that of a second connection: a
// thread per connection that passes the bulk request on to the peer and copies the answer back
// with blocking reads and writes, with nothing to decide and no handshake. It never reads the
// client again, so it serves only a transfer that the peer ends.
class Relay {
 public:
  explicit Relay(std::uint16_t peerPort)
      : peerPort_(peerPort), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    acceptor_.listen(asio::socket_base::max_listen_connections);
    // One transfer at a time, and the next while the last one's thread is still closing.
    for (int i = 0; i < 2; ++i) {
      std::thread([this] {
        asio::io_context io;
        for (;;) {
          const int accepted = ::accept(acceptor_.native_handle(), nullptr, nullptr);
          if (accepted >= 0) {
            tcp::socket client(io, tcp::v4(), accepted);
            client.set_option(tcp::no_delay(true));
            pass(io, client);
          }
        }
      }).detach();
    }
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void pass(asio::io_context& io, tcp::socket& client) {
    std::vector<std::uint8_t> buffer(1 << 16);
    asio::error_code error;
    const std::size_t count = client.read_some(asio::buffer(buffer), error);
    tcp::socket peer(io);
    peer.connect({asio::ip::make_address("127.0.0.1"), peerPort_}, error);
    if (error) {
      return;
    }
    peer.set_option(tcp::no_delay(true));
    asio::write(peer, asio::buffer(buffer.data(), count), error);
    for (;;) {
      const std::size_t got = peer.read_some(asio::buffer(buffer), error);
      if (error) {
        return;
      }
      asio::write(client, asio::buffer(buffer.data(), got), error);
    }
  }

  std::uint16_t peerPort_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
};

// A proxy serving `flows`, started on a free port.
struct Proxy {
  explicit Proxy(bool peeks) : flows(peeks) {
    ProxySettings settings;
    settings.listenPort = 0;
    server = std::make_unique<ProxyServer>(settings, flows);
    (void)server->start();
  }
  AllowingFlows flows;
  std::unique_ptr<ProxyServer> server;
};

// Made on first use and kept to the end of the program: the peers' threads never stop.
struct Setup {
  Peer plain;
  Peer tls{serverContext()};
  Proxy allowing{false};
  Proxy peeking{true};
  Relay relay{plain.port()};
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> client{SSL_CTX_new(TLS_client_method()),
                                                           SSL_CTX_free};
};

Setup& setup() {
  static Setup& instance = *new Setup;
  return instance;
}

const char* label(Route route) {
  switch (route) {
    case Route::direct:
      return "direct";
    case Route::proxy:
      return "through the proxy";
    case Route::peeked:
      return "through the proxy, peeked";
    case Route::relayed:
      return "through a bare relay";
  }
  return "";
}

// Opens a connection to the peer on `peerPort`, directly or through a proxy's SOCKS 5 port.
tcp::socket open(asio::io_context& io, Route route, std::uint16_t peerPort) {
  tcp::socket socket(io);
  const auto port = route == Route::direct    ? peerPort
                    : route == Route::relayed ? setup().relay.port()
                    : route == Route::proxy   ? setup().allowing.server->port()
                                              : setup().peeking.server->port();
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  socket.set_option(tcp::no_delay(true));
  if (route == Route::proxy || route == Route::peeked) {
    const std::uint8_t request[] = {0x05,
                                    0x01,
                                    0x00,
                                    0x05,
                                    0x01,
                                    0x00,
                                    0x01,
                                    127,
                                    0,
                                    0,
                                    1,
                                    static_cast<std::uint8_t>(peerPort >> 8),
                                    static_cast<std::uint8_t>(peerPort)};
    asio::write(socket, asio::buffer(request));
    std::uint8_t replies[12];
    asio::read(socket, asio::buffer(replies));
  }
  return socket;
}

void countConnections(benchmark::State& state, Route route) {
  state.SetLabel(label(route));
  state.counters["connections/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ShortRequest(benchmark::State& state) {
  const auto route = static_cast<Route>(state.range(0));
  asio::io_context io;
  std::vector<std::uint8_t> request(requestBytes, 'r');
  std::vector<std::uint8_t> answer(requestBytes);
  for (auto _ : state) {
    auto socket = open(io, route, setup().plain.port());
    asio::write(socket, asio::buffer(request));
    asio::read(socket, asio::buffer(answer));
  }
  countConnections(state, route);
}

void BM_TLSRequest(benchmark::State& state) {
  const auto route = static_cast<Route>(state.range(0));
  asio::io_context io;
  std::uint8_t request[requestBytes] = {'r'};
  std::uint8_t answer[requestBytes];
  for (auto _ : state) {
    auto socket = open(io, route, setup().tls.port());
    SSL* tls = SSL_new(setup().client.get());
    SSL_set_fd(tls, socket.native_handle());
    SSL_set_tlsext_host_name(tls, siteName);
    std::size_t received = 0;
    if (SSL_connect(tls) == 1 && SSL_write(tls, request, sizeof(request)) > 0) {
      int count = 0;
      while (received < sizeof(answer) &&
             (count = SSL_read(tls, answer + received, sizeof(answer) - received)) > 0) {
        received += static_cast<std::size_t>(count);
      }
    }
    SSL_free(tls);
    if (received != sizeof(answer)) {
      state.SkipWithError("no answer");
      break;
    }
  }
  countConnections(state, route);
}

void BM_BulkTransfer(benchmark::State& state) {
  const auto route = static_cast<Route>(state.range(0));
  asio::io_context io;
  std::vector<std::uint8_t> buffer(1 << 16);
  for (auto _ : state) {
    auto socket = open(io, route, setup().plain.port());
    const std::uint8_t bulk = 'B';
    asio::write(socket, asio::buffer(&bulk, 1));
    std::size_t received = 0;
    asio::error_code error;
    while (!error) {
      received += socket.read_some(asio::buffer(buffer), error);
    }
    if (received != bulkBytes) {
      state.SkipWithError("short transfer");
    }
  }
  state.SetLabel(label(route));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bulkBytes));
}

// What a browser's download is: the same bulk transfer in TLS, whose work at both ends leaves
// the relay less of the time.
void BM_TLSBulkTransfer(benchmark::State& state) {
  const auto route = static_cast<Route>(state.range(0));
  asio::io_context io;
  std::vector<std::uint8_t> buffer(1 << 16);
  for (auto _ : state) {
    auto socket = open(io, route, setup().tls.port());
    SSL* tls = SSL_new(setup().client.get());
    SSL_set_fd(tls, socket.native_handle());
    SSL_set_tlsext_host_name(tls, siteName);
    const std::uint8_t bulk = 'B';
    std::size_t received = 0;
    if (SSL_connect(tls) == 1 && SSL_write(tls, &bulk, 1) == 1) {
      int count = 0;
      while ((count = SSL_read(tls, buffer.data(), static_cast<int>(buffer.size()))) > 0) {
        received += static_cast<std::size_t>(count);
      }
    }
    SSL_free(tls);
    if (received != bulkBytes) {
      state.SkipWithError("short transfer");
      break;
    }
  }
  state.SetLabel(label(route));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bulkBytes));
}

void routes(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgName("route");
  for (const auto route : {Route::direct, Route::proxy, Route::peeked}) {
    benchmark->Arg(static_cast<int>(route));
  }
}

BENCHMARK(BM_ShortRequest)->Apply(routes)->Threads(1)->Threads(50)->UseRealTime();
BENCHMARK(BM_TLSRequest)->Apply(routes)->Threads(1)->Threads(50)->UseRealTime();
BENCHMARK(BM_BulkTransfer)
    ->Arg(static_cast<int>(Route::direct))
    ->Arg(static_cast<int>(Route::proxy))
    ->Arg(static_cast<int>(Route::relayed))
    ->ArgName("route")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TLSBulkTransfer)
    ->Arg(static_cast<int>(Route::direct))
    ->Arg(static_cast<int>(Route::proxy))
    ->ArgName("route")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantry
