// The Mac checks a signature for every change request from the phone. Compares checking with the
// phone key parsed on every call (what the byte-based verify does) against a key parsed once.
#include <benchmark/benchmark.h>

#include "VantryCore/ChangeSignature.hpp"
#include "tests/VantryCore/PhoneSigner.hpp"

namespace vantry {
namespace {

using ChangeSignature::Action;

struct SignedRequest {
  testing::PhoneSigner phone;
  MacID mac{MacID::UUID{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98,
                        0x76, 0x54, 0x32, 0x10}};
  Challenge challenge = Challenge::random();
  Bytes signature = phone.sign(ChangeSignature::signedBytes(Action::unlock, mac, challenge));
};

void BM_VerifyParsingTheKeyEachCall(benchmark::State& state) {
  const SignedRequest request;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ChangeSignature::verify(request.signature, Action::unlock,
                                                     request.phone.publicKey(), request.mac,
                                                     request.challenge));
  }
  state.counters["verifications/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VerifyParsingTheKeyEachCall);

void BM_VerifyWithParsedKey(benchmark::State& state) {
  const SignedRequest request;
  const auto key = ChangeSignature::PublicKey::make(request.phone.publicKey());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        key->verify(request.signature, Action::unlock, request.mac, request.challenge));
  }
  state.counters["verifications/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VerifyWithParsedKey);

void BM_ParseKeyOnly(benchmark::State& state) {
  const testing::PhoneSigner phone;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ChangeSignature::PublicKey::make(phone.publicKey()));
  }
}
BENCHMARK(BM_ParseKeyOnly);

// A refused request must not cost more than an accepted one: a wrong signature is checked in full.
void BM_RefuseWrongSignature(benchmark::State& state) {
  SignedRequest request;
  request.signature.back() ^= 1;
  const auto key = ChangeSignature::PublicKey::make(request.phone.publicKey());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        key->verify(request.signature, Action::unlock, request.mac, request.challenge));
  }
}
BENCHMARK(BM_RefuseWrongSignature);

}  // namespace
}  // namespace vantry
