// The phone reads its stored pairing back from storage that may be damaged: reading must never
// crash, and whatever it accepts must write a document that reads back equal and writes the same.
// Writing must never fail either, whatever name and key bytes the pairing holds.
#include <cstdlib>
#include <span>
#include <string>

#include "VantryCore/StoredPairing.hpp"

namespace {

void checkRoundTrip(const vantry::Pairing& pairing) {
  const auto document = pairing.encoded();
  const auto again = vantry::Pairing::fromEncoded(document);
  if (!again || *again != pairing || again->encoded() != document) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span bytes(data, size);
  if (const auto pairing = vantry::Pairing::fromEncoded(bytes)) {
    checkRoundTrip(*pairing);
  }
  // The same bytes as a name (any bytes, not only UTF-8) and as key bytes.
  const auto secret = vantry::TagSecret::make(vantry::Bytes(32, size > 0 ? data[0] : 0));
  const vantry::MacID mac(vantry::MacID::UUID{});
  checkRoundTrip(vantry::Pairing(
      *secret, mac, std::string(bytes.begin(), bytes.end()),
      vantry::Pairing::SigningKey::software(vantry::Bytes(bytes.begin(), bytes.end()))));
  return 0;
}
