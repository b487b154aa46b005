// Traffic through the netfilter flow source against the same with no filter, in network
// namespaces of the benchmark's own (a client and a server on a veth pair), in the same run: a TLS
// request (connect, handshake, 100 bytes there and back, close with a reset) to port 443, whose
// new flows the filter peeks, and a download of 64 MiB on a new connection, in plain TCP to a
// port the filter allows at once and in TLS to port 443, allowed once its ClientHello is read.
// Runs with the filter also count its CPU time and the packets queued to it. Needs root; the
// namespaces are removed at the end. On a busy machine, compare medians of interleaved runs
// (--benchmark_repetitions=30 --benchmark_enable_random_interleaving=true).
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <unistd.h>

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

void BM_TLSRequest(benchmark::State& run) {
  SSL_CTX* client = topology(run);
  if (client == nullptr) {
    return;
  }
  measureFiltered(run, run.range(0) != 0, [&] {
    for (auto _ : run) {
      const int socket = NamespacePair::connectToServer(tlsPort);
      const bool answered = socket >= 0 && bench::tlsRequest(client, socket);
      closeWithReset(socket);
      if (!answered) {
        run.SkipWithError("no answer");
        break;
      }
    }
  });
}

void BM_BulkDownload(benchmark::State& run) {
  SSL_CTX* client = topology(run);
  if (client == nullptr) {
    return;
  }
  const bool tls = run.range(1) != 0;
  measureFiltered(run, run.range(0) != 0, [&] {
    for (auto _ : run) {
      const int socket = NamespacePair::connectToServer(tls ? tlsPort : plainPort);
      const std::size_t received =
          socket >= 0 ? bench::bulkTransfer(tls ? client : nullptr, socket) : 0;
      close(socket);
      if (received != bench::bulkBytes) {
        run.SkipWithError("short transfer");
        break;
      }
    }
  });
  run.SetBytesProcessed(static_cast<std::int64_t>(run.iterations() * bench::bulkBytes));
}

BENCHMARK(BM_TLSRequest)->ArgName("filter")->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_BulkDownload)
    ->ArgNames({"filter", "tls"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantry
