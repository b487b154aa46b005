// The local proxy against direct connections to the same peer on loopback, in the same run:
// a short request (connect, 100 bytes there and back, close) in plain TCP and in TLS, one client
// at a time and 50 at once, through an allowed flow and through one whose first bytes the filter
// looks at; and a bulk transfer of 64 MiB through an allowed flow, in plain TCP (also through a
// bare relay, for the least that a second connection costs) and in TLS.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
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
#include "bench/support/Peer.hpp"

namespace vantry {
namespace {

using asio::ip::tcp;
using bench::bulkBytes;
using bench::Peer;
using bench::requestBytes;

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
  Peer plain{"127.0.0.1", 0};
  Peer tls{"127.0.0.1", 0, bench::serverContext()};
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
  for (auto _ : state) {
    auto socket = open(io, route, setup().tls.port());
    if (!bench::tlsRequest(setup().client.get(), socket.native_handle())) {
      state.SkipWithError("no answer");
      break;
    }
  }
  countConnections(state, route);
}

void BM_BulkTransfer(benchmark::State& state) {
  const auto route = static_cast<Route>(state.range(0));
  asio::io_context io;
  for (auto _ : state) {
    auto socket = open(io, route, setup().plain.port());
    if (bench::bulkTransfer(nullptr, socket.native_handle()) != bulkBytes) {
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
  for (auto _ : state) {
    auto socket = open(io, route, setup().tls.port());
    if (bench::bulkTransfer(setup().client.get(), socket.native_handle()) != bulkBytes) {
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
