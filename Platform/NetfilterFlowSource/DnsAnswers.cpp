/*
 * Extracts the addresses a DNS response gives for the name that was asked. The header and the
 * question are checked first, then the answer records are read in order, with addresses taken from
 * A and AAAA records and from the hints of service records. A response cut short within its
 * answers gives nothing at all, while malformed hints cost only their own record's hints.
 */
#include "Platform/NetfilterFlowSource/DnsAnswers.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <optional>

#include "VantryCore/DnsMessage.hpp"

namespace vantry {
namespace {

constexpr std::uint16_t typeA = 1;
constexpr std::uint16_t typeAAAA = 28;
constexpr std::uint16_t typeSVCB = 64;
constexpr std::uint16_t typeHTTPS = 65;
constexpr std::uint16_t classInternet = 1;
constexpr std::uint16_t ipv4Hint = 4;
constexpr std::uint16_t ipv6Hint = 6;

void addAddresses(int family, std::span<const std::uint8_t> addresses, const DnsAddress& named,
                  std::vector<DnsAddress>& found) {
  // For IPv4, 8 bytes make two addresses, while 6 bytes are no whole number of them and add none.
  const std::size_t size = family == AF_INET ? 4 : 16;
  if (addresses.empty() || addresses.size() % size != 0) {
    return;
  }
  for (std::size_t at = 0; at < addresses.size(); at += size) {
    DnsAddress address = named;
    address.family = family;
    std::copy_n(addresses.begin() + static_cast<std::ptrdiff_t>(at), size, address.address.begin());
    found.push_back(address);
  }
}

// The address hints of a service record (SVCB, or HTTPS, where a browser also finds the keys for
// Encrypted ClientHello), which a client may connect to without asking for A or AAAA records.
void addHints(std::span<const std::uint8_t> data, const DnsAddress& named,
              std::vector<DnsAddress>& found) {
  DnsMessageReader reader(data);
  const auto priority = reader.read16();
  if (!priority || *priority == 0 || !reader.name()) {  // priority 0: an alias, without hints
    return;
  }
  // Gathered apart from found, so that a broken parameter later in the record discards the hints
  // before it as well.
  std::vector<DnsAddress> hinted;
  while (!reader.atEnd()) {
    const auto key = reader.read16();
    const auto length = reader.read16();
    const auto value = length ? reader.bytes(*length) : std::nullopt;
    if (!key || !value) {
      return;
    }
    // Other keys need no handling: reading their value has already moved the reader past it.
    if (*key == ipv4Hint || *key == ipv6Hint) {
      addAddresses(*key == ipv4Hint ? AF_INET : AF_INET6, *value, named, hinted);
    }
  }
  found.insert(found.end(), hinted.begin(), hinted.end());
}

}  // namespace

std::vector<DnsAddress> readDnsAnswers(std::span<const std::uint8_t> message) {
  DnsMessageReader reader(message);
  const auto id = reader.read16();
  const auto flags = reader.read16();
  const auto questions = reader.read16();
  const auto answers = reader.read16();
  // The 32 bits are the authority and additional counts, unused but needed to reach the question.
  if (!reader.read32() || !id || !flags || !questions || !answers) {
    return {};
  }
  // A response (QR set) without error (RCODE 0), to one question.
  if (!(*flags & 0x8000) || (*flags & 0x000f) != 0 || *questions != 1) {
    // Flags of 0x8180 pass the test, while 0x8183, for a name that does not exist, end here.
    return {};
  }
  const auto asked = reader.name();
  // The 32 bits are the question's type and class. An empty name, the root, is not accepted.
  if (!asked || asked->empty() || !reader.read32()) {
    return {};
  }
  std::vector<DnsAddress> found;
  // The count is only a claim: if it exceeds the records present, a read fails and the result is
  // empty.
  for (std::uint16_t record = 0; record < *answers; ++record) {
    const auto owner = reader.name();
    const auto type = reader.read16();
    const auto recordClass = reader.read16();
    const auto ttl = reader.read32();
    const auto length = reader.read16();
    if (!owner || !type || !recordClass || !ttl || !length) {
      return {};
    }
    // Moves past the data whatever the type, so records of no interest, such as CNAME, are skipped
    // without losing the place.
    const auto data = reader.bytes(*length);
    if (!data) {
      return {};
    }
    if (*recordClass != classInternet) {
      continue;
    }
    // Carries the name asked, not the record's owner, which differs when a CNAME leads to the
    // address. Family and address are filled in by addAddresses.
    const DnsAddress named{*asked, 0, {}, *ttl};
    // The exact size matters, since addAddresses alone would take 8 bytes as two addresses.
    if (*type == typeA && data->size() == 4) {
      addAddresses(AF_INET, *data, named, found);
    } else if (*type == typeAAAA && data->size() == 16) {
      addAddresses(AF_INET6, *data, named, found);
    } else if (*type == typeSVCB || *type == typeHTTPS) {
      addHints(*data, named, found);
    }
  }
  return found;
}

}  // namespace vantry
