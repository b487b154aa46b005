// The cost of reading the server name out of a QUIC client's Initials, from the first datagram
// to the name, keys included: the published 1,200-byte Initial of RFC 9001, one of our own
// carrying a browser-sized hello, and a post-quantum-sized hello over two Initials; beside it,
// the TLS reader on the same hello in a record, the key derivation alone, and the test of a
// later Initial for a new connection.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "VantryCore/ClientHello.hpp"
#include "VantryCore/QuicInitial.hpp"
#include "tests/VantryCore/ClientHelloBuilder.hpp"
#include "tests/VantryCore/QuicInitialBuilder.hpp"

namespace vantry {
namespace {

using wire::ClientHelloBuilder;
using wire::QuicFrames;
using wire::QuicPacketBuilder;

Bytes handshakeOf(const std::string& name, std::size_t bodyBytes) {
  return ClientHelloBuilder().serverName(name).paddedTo(bodyBytes, 0).handshake();
}

// The hello in Initials of 1,200 bytes, each holding what fits.
std::vector<Bytes> initialsOf(const Bytes& hello) {
  std::vector<Bytes> datagrams;
  constexpr std::size_t perPacket = 1100;
  for (std::size_t at = 0; at < hello.size(); at += perPacket) {
    QuicPacketBuilder packet;
    const auto part = std::span(hello).subspan(at, std::min(perPacket, hello.size() - at));
    packet.frames = QuicFrames().crypto(at, part).bytes;
    packet.packetNumber = at / perPacket;
    packet.paddedTo = 1200;
    datagrams.push_back(packet.packet());
  }
  return datagrams;
}

void measure(benchmark::State& state, const std::vector<Bytes>& datagrams,
             const std::string& name) {
  // Each read is a new flow's, whose first Initial sets its keys on the ciphers as a new
  // connection's does, although they are the same from read to read.
  const auto readAll = [&] {
    QuicInitialReader reader;
    QuicInitialRead read = QuicInitialRead::needMore();
    for (const auto& datagram : datagrams) {
      read = reader.add(datagram);
    }
    return read;
  };
  if (readAll() != QuicInitialRead::serverName(name)) {
    state.SkipWithError("the reader did not find the server name");
    return;
  }
  for (auto _ : state) {
    auto read = readAll();
    benchmark::DoNotOptimize(read);
  }
  std::size_t bytes = 0;
  for (const auto& datagram : datagrams) {
    bytes += datagram.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_QuicInitial_PublishedInitial(benchmark::State& state) {
  std::ifstream in(std::string(VANTRY_TEST_FIXTURES) + "/quic/rfc9001_client_initial.bin",
                   std::ios::binary);
  const Bytes packet{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  measure(state, {packet}, "example.com");
}

void BM_QuicInitial_OneInitial(benchmark::State& state) {
  measure(state, initialsOf(handshakeOf("www.example.com", 600)), "www.example.com");
}

void BM_QuicInitial_TwoInitials(benchmark::State& state) {
  measure(state, initialsOf(handshakeOf("www.example.com", 1900)), "www.example.com");
}

void BM_QuicInitial_KeysAlone(benchmark::State& state) {
  const Bytes connectionID = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
  for (auto _ : state) {
    auto keys = QuicInitialKeys::derive(1, connectionID);
    benchmark::DoNotOptimize(keys);
  }
}

// What the netfilter source pays for each later client Initial of an allowed QUIC flow, to tell
// whether it opens another connection: one with the connection ID the server chose, under the
// keys of the first, which opens none.
void BM_QuicInitial_OpensNoConnection(benchmark::State& state) {
  QuicPacketBuilder packet;
  packet.keyConnectionID = packet.destination;
  packet.destination = Bytes(8, 0x5E);
  packet.frames = QuicFrames().ack().bytes;
  packet.paddedTo = 1200;
  const Bytes datagram = packet.packet();
  for (auto _ : state) {
    QuicInitialReader opening;
    (void)opening.add(datagram);
    if (opening.keys() != nullptr) {
      state.SkipWithError("the Initial opened a connection");
      return;
    }
  }
}

void BM_ServerName_SameHelloInARecord(benchmark::State& state) {
  const Bytes record = wire::inRecords(handshakeOf("www.example.com", 600), {});
  for (auto _ : state) {
    auto parse = serverName(record);
    benchmark::DoNotOptimize(parse);
  }
}

// The shortest of the repetitions is the least disturbed by other work on the machine.
void shortest(benchmark::internal::Benchmark* benchmark) {
  benchmark->ComputeStatistics("min", [](const std::vector<double>& times) {
    return *std::min_element(times.begin(), times.end());
  });
}

BENCHMARK(BM_QuicInitial_PublishedInitial)->Apply(shortest);
BENCHMARK(BM_QuicInitial_OneInitial)->Apply(shortest);
BENCHMARK(BM_QuicInitial_TwoInitials)->Apply(shortest);
BENCHMARK(BM_QuicInitial_KeysAlone)->Apply(shortest);
BENCHMARK(BM_QuicInitial_OpensNoConnection)->Apply(shortest);
BENCHMARK(BM_ServerName_SameHelloInARecord)->Apply(shortest);

}  // namespace
}  // namespace vantry
