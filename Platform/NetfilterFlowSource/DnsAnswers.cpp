#include "Platform/NetfilterFlowSource/DnsAnswers.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <string>

#include "VantryCore/DnsMessage.hpp"

namespace vantry {
namespace {

constexpr std::uint16_t typeA = 1;
constexpr std::uint16_t typeCNAME = 5;
constexpr std::uint16_t typeAAAA = 28;
constexpr std::uint16_t typeSVCB = 64;
constexpr std::uint16_t typeHTTPS = 65;
constexpr std::uint16_t classInternet = 1;
constexpr std::uint16_t ipv4Hint = 4;
constexpr std::uint16_t ipv6Hint = 6;
// Content networks chain two or three aliases; a chain longer than this is taken for broken.
constexpr std::size_t maximumAliases = 8;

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

// A record of the answer section, read but not yet taken.
struct AnswerRecord {
  std::string owner;
  std::uint16_t type = 0;
  std::uint32_t ttl = 0;
  std::size_t dataAt = 0;  // where its data starts in the message, which its names may point into
  std::span<const std::uint8_t> data;
};

// The question's name and its aliases in turn, each the target of the CNAME record owned by the
// one before; nothing when the chain loops, forks (two aliases for one name) or runs past the
// bound. Only records owned by a name on it speak for the question: another name's records in
// the same answer say nothing of the name asked for, and a broken chain names no address.
std::optional<std::vector<std::string>> aliasChain(std::string asked,
                                                   const std::vector<AnswerRecord>& records,
                                                   std::span<const std::uint8_t> message) {
  std::vector<std::string> chain{std::move(asked)};
  for (;;) {
    const AnswerRecord* alias = nullptr;
    for (const auto& record : records) {
      if (record.type == typeCNAME && record.owner == chain.back()) {
        if (alias) {
          return std::nullopt;
        }
        alias = &record;
      }
    }
    if (!alias) {
      return chain;
    }
    DnsMessageReader reader(message, alias->dataAt);
    auto target = reader.name();
    if (!target || reader.offset() != alias->dataAt + alias->data.size() ||
        chain.size() > maximumAliases ||
        std::find(chain.begin(), chain.end(), *target) != chain.end()) {
      return std::nullopt;
    }
    chain.push_back(std::move(*target));
  }
}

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
  std::vector<AnswerRecord> records;
  for (std::uint16_t record = 0; record < *answers; ++record) {
    auto owner = reader.name();
    const auto type = reader.read16();
    const auto recordClass = reader.read16();
    const auto ttl = reader.read32();
    const auto length = reader.read16();
    if (!owner || !type || !recordClass || !ttl || !length) {
      return {};
    }
    const std::size_t dataAt = reader.offset();
    const auto data = reader.bytes(*length);
    if (!data) {
      return {};
    }
    if (*recordClass == classInternet) {
      records.push_back({std::move(*owner), *type, *ttl, dataAt, *data});
    }
  }
  const auto chain = aliasChain(*asked, records, message);
  if (!chain) {
    return {};
  }
  std::vector<DnsAddress> found;
  for (const auto& record : records) {
    if (std::find(chain->begin(), chain->end(), record.owner) == chain->end()) {
      continue;
    }
    const DnsAddress named{*asked, 0, {}, record.ttl};
    if (record.type == typeA && record.data.size() == 4) {
      addAddresses(AF_INET, record.data, named, found);
    } else if (record.type == typeAAAA && record.data.size() == 16) {
      addAddresses(AF_INET6, record.data, named, found);
    } else if (record.type == typeSVCB || record.type == typeHTTPS) {
      addHints(record.data, named, found);
    }
  }
  return found;
}

}  // namespace vantry
