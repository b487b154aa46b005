// The cost of reading the server name out of a ClientHello: ours, in one record and split over
// two, against wolfSSL's buffer reader (one record only) and OpenSSL's client-hello callback.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "VantryCore/ClientHello.hpp"
#include "bench/peers/ServerNamePeers.hpp"
#include "tests/VantryCore/ClientHelloBuilder.hpp"

// g++ takes the free in the replaced operator delete below for a mismatch with operator new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Heap allocations made through operator new, counted to show what one parse costs in them.
std::size_t allocations = 0;

}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) {
    return memory;
  }
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace vantry {
namespace {

using wire::ClientHelloBuilder;

constexpr const char* hostName = "www.example.com";

// A browser-like ClientHello of exactly streamBytes on the wire in one record, its server name
// last, so that every reader walks all the extensions.
Bytes typicalHandshake(std::size_t streamBytes) {
  ClientHelloBuilder hello;
  hello.cipherSuites.clear();
  for (std::uint8_t suite = 0; suite < 31; ++suite) {
    hello.cipherSuites.insert(hello.cipherSuites.end(), {0xC0, suite});
  }
  Bytes keyShare = {0x00, 0x24, 0x00, 0x1D, 0x00, 0x20};
  keyShare.resize(keyShare.size() + 32, 0x77);
  Bytes signatureAlgorithms = {0x00, 0x1A};
  for (std::uint8_t scheme = 1; scheme <= 13; ++scheme) {
    signatureAlgorithms.insert(signatureAlgorithms.end(), {0x08, scheme});
  }
  hello.extension(11, {3, 0, 1, 2})
      .extension(10, {0, 8, 0, 0x1D, 0, 0x17, 0, 0x18, 0, 0x19})
      .extension(35, {})
      .extension(16, {0, 12, 2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'})
      .extension(22, {})
      .extension(23, {})
      .extension(13, signatureAlgorithms)
      .extension(43, {4, 3, 4, 3, 3})
      .extension(45, {1, 1})
      .extension(51, keyShare);
  const Bytes serverName = wire::serverNameList({{0, hostName}});
  hello.paddedTo(streamBytes - 9, 4 + serverName.size()).extension(0, serverName);
  return hello.handshake();
}

Bytes inOneRecord(std::size_t streamBytes) {
  return wire::inRecords(typicalHandshake(streamBytes), {});
}

Bytes inTwoRecords(std::size_t streamBytes) {
  const Bytes handshake = typicalHandshake(streamBytes);
  return wire::inRecords(handshake, {handshake.size() / 2});
}

// Each reader gives the name as an owned string, or none.
std::optional<std::string> nameIn(const std::optional<std::string>& name) { return name; }
std::optional<std::string> nameIn(const ClientHelloParse& parse) {
  if (const auto* found = std::get_if<ClientHelloParse::ServerName>(&parse.value)) {
    return found->name;
  }
  return std::nullopt;
}

template <class Read>
void measure(benchmark::State& state, const Bytes& stream, Read read) {
  if (nameIn(read(stream)) != std::optional<std::string>(hostName)) {
    state.SkipWithError("the reader did not find the server name");
    return;
  }
  const std::size_t before = allocations;
  for (auto _ : state) {
    auto result = read(stream);
    benchmark::DoNotOptimize(result);
  }
  state.counters["bytes"] = static_cast<double>(stream.size());
  state.counters["newPerParse"] = benchmark::Counter(static_cast<double>(allocations - before),
                                                     benchmark::Counter::kAvgIterations);
}

ClientHelloParse ours(std::span<const std::uint8_t> stream) { return serverName(stream); }

void BM_ServerName_OneRecord(benchmark::State& state) {
  measure(state, inOneRecord(state.range(0)), ours);
}
void BM_ServerName_TwoRecords(benchmark::State& state) {
  measure(state, inTwoRecords(state.range(0)), ours);
}
void BM_WolfSSL_OneRecord(benchmark::State& state) {
  measure(state, inOneRecord(state.range(0)), peers::wolfSSLServerName);
}
void BM_OpenSSLCallback_OneRecord(benchmark::State& state) {
  const peers::OpenSSLServerNameReader reader;
  measure(state, inOneRecord(state.range(0)),
          [&](const Bytes& stream) { return reader.serverName(stream); });
}
void BM_OpenSSLCallback_TwoRecords(benchmark::State& state) {
  const peers::OpenSSLServerNameReader reader;
  measure(state, inTwoRecords(state.range(0)),
          [&](const Bytes& stream) { return reader.serverName(stream); });
}

// The shortest of the repetitions is the least disturbed by other work on the machine.
void sizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->Arg(512)->Arg(1500)->ComputeStatistics("min", [](const std::vector<double>& times) {
    return *std::min_element(times.begin(), times.end());
  });
}

// The largest ClientHello that servers accept, which the peek now reads to its end: in records
// of the largest size and with every byte in a record of its own (the longest look there is).
Bytes largestStream(std::size_t fragmentBytes) {
  return wire::inRecordsOf(wire::largestHandshake(hostName), fragmentBytes);
}

void BM_ServerName_Largest(benchmark::State& state) {
  measure(state, largestStream(state.range(0)), ours);
}

// All the looks of a flow whose client sends the stream a byte at a time: each look is parsed
// from the start once the bytes that the last one asked for have come.
void BM_ServerName_AllLooksOfATrickle(benchmark::State& state) {
  const Bytes stream = state.range(0) == 0 ? inOneRecord(512) : largestStream(state.range(0));
  std::size_t looks = 0;
  for (auto _ : state) {
    ClientHelloParse parse = ClientHelloParse::needMoreBytes(1);
    for (looks = 0; const auto* need = std::get_if<ClientHelloParse::NeedMoreBytes>(&parse.value);
         ++looks) {
      parse = serverName(std::span<const std::uint8_t>(stream).first(need->totalBytes));
    }
    benchmark::DoNotOptimize(parse);
  }
  state.counters["bytes"] = static_cast<double>(stream.size());
  state.counters["looks"] = static_cast<double>(looks);
}

BENCHMARK(BM_ServerName_OneRecord)->Apply(sizes);
BENCHMARK(BM_ServerName_Largest)->Arg(16384)->Arg(1);
BENCHMARK(BM_ServerName_AllLooksOfATrickle)->Arg(0)->Arg(16384)->Arg(1);
BENCHMARK(BM_WolfSSL_OneRecord)->Apply(sizes);
BENCHMARK(BM_OpenSSLCallback_OneRecord)->Apply(sizes);
BENCHMARK(BM_ServerName_TwoRecords)->Apply(sizes);
BENCHMARK(BM_OpenSSLCallback_TwoRecords)->Apply(sizes);

}  // namespace
}  // namespace vantry
