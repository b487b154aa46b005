// The phone judges whatever records a tag holds. The input is the pairing's secret (32 bytes)
// followed by records, each a format byte, a type length, a payload length, the type and the
// payload. verify must never crash, and may accept only a tag with exactly one record of our
// external type (in any ASCII case) whose payload is the one record(for:) writes.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <span>
#include <vector>

#include "VantryCore/TagRecord.hpp"

namespace {

std::vector<vantry::NDEFRecord> recordsFrom(std::span<const std::uint8_t> bytes) {
  std::vector<vantry::NDEFRecord> records;
  while (bytes.size() >= 3) {
    const std::size_t typeLength = std::min<std::size_t>(bytes[1], bytes.size() - 3);
    const std::size_t payloadLength =
        std::min<std::size_t>(bytes[2], bytes.size() - 3 - typeLength);
    const auto type = bytes.subspan(3, typeLength);
    const auto payload = bytes.subspan(3 + typeLength, payloadLength);
    records.push_back({bytes[0], vantry::Bytes(type.begin(), type.end()),
                       vantry::Bytes(payload.begin(), payload.end())});
    bytes = bytes.subspan(3 + typeLength + payloadLength);
  }
  return records;
}

bool isOurs(const vantry::NDEFRecord& record) {
  const auto expected = vantry::VantryTag::defaultExternalType;
  return record.typeNameFormat == 4 &&
         std::equal(record.type.begin(), record.type.end(), expected.begin(), expected.end(),
                    [](std::uint8_t given, char wanted) {
                      return std::tolower(given) == static_cast<unsigned char>(wanted);
                    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < vantry::TagSecret::size) {
    return 0;
  }
  const std::span bytes(data, size);
  const auto secret = *vantry::TagSecret::make(bytes.first(vantry::TagSecret::size));
  const auto records = recordsFrom(bytes.subspan(vantry::TagSecret::size));

  const auto verdict = vantry::VantryTag::verify(records, secret);
  if (verdict.isAccepted()) {
    const auto ours = std::count_if(records.begin(), records.end(), isOurs);
    const auto match = std::find_if(records.begin(), records.end(), isOurs);
    if (ours != 1 || match->payload != vantry::VantryTag::record(secret).payload) {
      std::abort();
    }
  } else if (verdict.rejection()->description().empty()) {
    std::abort();
  }
  return 0;
}
