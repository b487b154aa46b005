#include "Platform/NetfilterFlowSource/DnsAnswers.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <optional>

#include "VantryCore/DnsMessage.hpp"

namespace vantry {
namespace {

constexpr std::uint16_t typeA = 1;
constexpr std::uint16_t typeAAAA = 28;
constexpr std::uint16_t classInternet = 1;

}  // namespace

std::vector<DnsAddress> readDnsAnswers(std::span<const std::uint8_t> message) {
  DnsMessageReader reader(message);
  const auto id = reader.read16();
  const auto flags = reader.read16();
  const auto questions = reader.read16();
  const auto answers = reader.read16();
  if (!reader.read32() || !id || !flags || !questions || !answers) {
    return {};
  }
  // A response (QR set) without error (RCODE 0), to one question.
  if (!(*flags & 0x8000) || (*flags & 0x000f) != 0 || *questions != 1) {
    return {};
  }
  const auto asked = reader.name();
  if (!asked || asked->empty() || !reader.read32()) {
    return {};
  }
  std::vector<DnsAddress> found;
  for (std::uint16_t record = 0; record < *answers; ++record) {
    const auto owner = reader.name();
    const auto type = reader.read16();
    const auto recordClass = reader.read16();
    const auto ttl = reader.read32();
    const auto length = reader.read16();
    if (!owner || !type || !recordClass || !ttl || !length) {
      return {};
    }
    const auto data = reader.bytes(*length);
    if (!data) {
      return {};
    }
    if (*recordClass != classInternet) {
      continue;
    }
    DnsAddress address{*asked, 0, {}, *ttl};
    if (*type == typeA && data->size() == 4) {
      address.family = AF_INET;
    } else if (*type == typeAAAA && data->size() == 16) {
      address.family = AF_INET6;
    } else {
      continue;
    }
    std::copy(data->begin(), data->end(), address.address.begin());
    found.push_back(address);
  }
  return found;
}

}  // namespace vantry
