// Traffic through the netfilter flow source against the same with no filter, in network
// namespaces of the benchmark's own (a client and a server on a veth pair), in the same run: a TLS
// request (connect, handshake, 100 bytes there and back, close with a reset) to port 443, whose
// new flows the filter peeks, and a download of 64 MiB on a new connection, in plain TCP to a
// port the filter allows at once and in TLS to port 443, allowed once its ClientHello is read.
// And the TLS request with a ClientHello of a browser's size with a post-quantum key share (about
// 2 KB) on a link that carries one segment a packet, where the filter sees it in two.
// Runs with the filter also count its CPU time and the packets queued to it. Needs root; the
// namespaces are removed at the end. On a busy machine, compare medians of interleaved runs
// (--benchmark_repetitions=30 --benchmark_enable_random_interleaving=true).
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "Platform/NetfilterFlowSource/RunCommand.hpp"
#include "bench/support/FilterProcess.hpp"
#include "bench/support/NamespacePair.hpp"
#include "bench/support/Peer.hpp"

namespace vantry {
namespace {

constexpr std::uint16_t tlsPort = 443;
constexpr std::uint16_t plainPort = 8080;

// The namespaces and the servers, made on first use; the client's TLS context, or null when
// they cannot be made.
SSL_CTX* topology(benchmark::State& run) {
  if (auto error = NamespacePair::enter()) {
    run.SkipWithError(error->c_str());
    return nullptr;
  }
  static SSL_CTX* const client = [] {
    NamespacePair::inServer([] {
      new bench::Peer(NamespacePair::serverAddress, tlsPort, bench::serverContext());
      new bench::Peer(NamespacePair::serverAddress, plainPort);
    });
    return SSL_CTX_new(TLS_client_method());
  }();
  return client;
}

// TLS requests, filtered or not as the run's first argument says.
void measureRequests(benchmark::State& run, SSL_CTX* client) {
  measureFiltered(run, run.range(0) != 0, [&] {
    for (auto _ : run) {
      auto socket = NamespacePair::connectToServer(tlsPort);
      const bool answered = socket && bench::tlsRequest(client, socket.get());
      closeWithReset(std::move(socket));
      if (!answered) {
        run.SkipWithError("no answer");
        break;
      }
    }
  });
}

void BM_TLSRequest(benchmark::State& run) {
  if (SSL_CTX* client = topology(run)) {
    measureRequests(run, client);
  }
}

// A client whose ClientHello carries 1,750 bytes of ALPN names besides the usual: more than one
// segment of 1,448 bytes holds, as a browser's post-quantum hello (2,016 bytes).
SSL_CTX* postQuantumSizedClient() {
  static SSL_CTX* const client = [] {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    std::vector<unsigned char> protocols;
    for (char name = 'a'; name < 'a' + 7; ++name) {
      protocols.push_back(249);
      protocols.insert(protocols.end(), 249, static_cast<unsigned char>(name));
    }
    SSL_CTX_set_alpn_protos(context, protocols.data(), static_cast<unsigned>(protocols.size()));
    return context;
  }();
  return client;
}

// Makes the client's link carry one segment per packet for its lifetime, as on tunnels and some
// interfaces: the filter is handed each segment alone, where it would else get the whole write.
class OneSegmentAPacket {
 public:
  OneSegmentAPacket() : error_(segmentsPerPacket("1")) {}
  ~OneSegmentAPacket() { segmentsPerPacket("65535"); }
  OneSegmentAPacket(const OneSegmentAPacket&) = delete;
  OneSegmentAPacket& operator=(const OneSegmentAPacket&) = delete;
  const std::optional<std::string>& error() const { return error_; }

 private:
  // Run from the client's namespace, which the program started here is in too.
  static std::optional<std::string> segmentsPerPacket(const char* count) {
    return runCommand({"ip", "link", "set", "dev", "veth0", "gso_max_segs", count}, "");
  }

  std::optional<std::string> error_;
};

void BM_TwoSegmentHelloRequest(benchmark::State& run) {
  if (topology(run) == nullptr) {
    return;
  }
  SSL_CTX* client = postQuantumSizedClient();
  const OneSegmentAPacket segmented;
  if (segmented.error()) {
    run.SkipWithError(segmented.error()->c_str());
    return;
  }
  measureRequests(run, client);
}

void BM_BulkDownload(benchmark::State& run) {
  SSL_CTX* client = topology(run);
  if (client == nullptr) {
    return;
  }
  const bool tls = run.range(1) != 0;
  measureFiltered(run, run.range(0) != 0, [&] {
    for (auto _ : run) {
      const auto socket = NamespacePair::connectToServer(tls ? tlsPort : plainPort);
      const std::size_t received =
          socket ? bench::bulkTransfer(tls ? client : nullptr, socket.get()) : 0;
      if (received != bench::bulkBytes) {
        run.SkipWithError("short transfer");
        break;
      }
    }
  });
  run.SetBytesProcessed(static_cast<std::int64_t>(run.iterations() * bench::bulkBytes));
}

BENCHMARK(BM_TLSRequest)->ArgName("filter")->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_TwoSegmentHelloRequest)->ArgName("filter")->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_BulkDownload)
    ->ArgNames({"filter", "tls"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantry
