// The local proxy against direct connections on loopback: a short request (connect, 100 bytes
// there and back, close) and a bulk transfer of 64 MiB through an allowed, spliced connection.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "Platform/FilterHost/LiveFlows.hpp"
#include "Platform/ProxyFlowSource/ProxyServer.hpp"

namespace vantry {
namespace {

using asio::ip::tcp;

constexpr std::size_t requestBytes = 100;
constexpr std::size_t bulkBytes = 64 << 20;

// The filter's cheapest answer: every flow allowed at once, so only the proxy itself is measured.
class AllowingFlows final : public LiveFlows {
 public:
  NewFlowVerdict newFlow(const FilterFlow&) override { return NewFlowVerdict::allow(); }
  DataVerdict outboundData(const FilterFlow&, std::uint64_t, std::span<const std::uint8_t>) override {
    return DataVerdict::allow();
  }
  DataVerdict outboundDataComplete(const FilterFlow&) override { return DataVerdict::allow(); }
};

// Echoes a request, or on a request of one byte 'B' sends bulkBytes and closes.
class Peer {
 public:
  Peer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      for (;;) {
        asio::error_code error;
        auto socket = acceptor_.accept(error);
        if (error || stopping_) {
          return;
        }
        std::thread([socket = std::move(socket)]() mutable { talk(socket); }).detach();
      }
    });
  }
  ~Peer() {
    stopping_ = true;
    asio::error_code ignored;
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  static void talk(tcp::socket& socket) {
    socket.set_option(tcp::no_delay(true));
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

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

struct Setup {
  Peer peer;
  AllowingFlows flows;
  std::unique_ptr<ProxyServer> proxy;
  Setup() {
    ProxySettings settings;
    settings.listenPort = 0;
    proxy = std::make_unique<ProxyServer>(settings, flows);
    (void)proxy->start();
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

// Opens a connection to the peer, directly or through the proxy's SOCKS 5 port.
tcp::socket open(asio::io_context& io, bool throughProxy) {
  tcp::socket socket(io);
  const auto port = throughProxy ? setup().proxy->port() : setup().peer.port();
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  socket.set_option(tcp::no_delay(true));
  if (throughProxy) {
    const std::uint16_t peerPort = setup().peer.port();
    const std::uint8_t request[] = {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1,
                                    static_cast<std::uint8_t>(peerPort >> 8),
                                    static_cast<std::uint8_t>(peerPort)};
    asio::write(socket, asio::buffer(request));
    std::uint8_t replies[12];
    asio::read(socket, asio::buffer(replies));
  }
  return socket;
}

void BM_ShortRequest(benchmark::State& state) {
  const bool throughProxy = state.range(0) != 0;
  asio::io_context io;
  std::vector<std::uint8_t> request(requestBytes, 'r');
  std::vector<std::uint8_t> answer(requestBytes);
  for (auto _ : state) {
    auto socket = open(io, throughProxy);
    asio::write(socket, asio::buffer(request));
    asio::read(socket, asio::buffer(answer));
  }
  state.SetLabel(throughProxy ? "through the proxy" : "direct");
  state.counters["connections/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ShortRequest)->Arg(0)->Arg(1)->ArgName("proxy")->UseRealTime();

void BM_BulkTransfer(benchmark::State& state) {
  const bool throughProxy = state.range(0) != 0;
  asio::io_context io;
  std::vector<std::uint8_t> buffer(1 << 16);
  for (auto _ : state) {
    auto socket = open(io, throughProxy);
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
  state.SetLabel(throughProxy ? "through the proxy" : "direct");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bulkBytes));
}
BENCHMARK(BM_BulkTransfer)->Arg(0)->Arg(1)->ArgName("proxy")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantry
