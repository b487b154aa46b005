// Every program on the machine sends DNS queries the filter reads for the names they ask, and
// the netfilter flow source reads the answers that come back. The readers must never crash or
// read past what they are given; a name they give is lower case and no longer than a DNS name,
// and a query still arriving asks to see more than it has.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <span>

#include "Platform/NetfilterFlowSource/DnsAnswers.hpp"
#include "VantryCore/DnsMessage.hpp"
#include "VantryFilter/EncryptedDnsRules.hpp"

namespace {

using namespace vantry;

constexpr std::size_t maximumNameText = 253;

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

void checkName(const std::string& name) {
  require(name.size() <= maximumNameText);
  require(std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Exactly the input in a buffer of its own, so that reading one byte more is caught.
  const auto copy = std::make_unique<std::uint8_t[]>(size);
  std::copy(data, data + size, copy.get());
  const std::span<const std::uint8_t> message(copy.get(), size);

  for (const auto& name : dnsQuestionNames(message)) {
    checkName(name);
  }
  for (const auto& answer : readDnsAnswers(message)) {
    checkName(answer.name);
  }
  DnsMessageReader reader(message);
  while (const auto name = reader.name()) {
    checkName(*name);
  }
  // A TCP query still on its way asks to see more than it has, and never more than a question
  // needs: else the flow would wait for bytes it already holds, or hold too many.
  const auto verdict = EncryptedDnsRules::query(Transport::tcp, 0, message);
  if (const auto* peek = std::get_if<DataVerdict::PassAndPeek>(&verdict.value)) {
    require(peek->passBytes == 0 && peek->peekBytes > static_cast<std::int64_t>(size) &&
            peek->peekBytes <= EncryptedDnsRules::queryPeekBytes);
  }
  const auto datagram = EncryptedDnsRules::query(Transport::udp, 0, message);
  if (const auto* peek = std::get_if<DataVerdict::PassAndPeek>(&datagram.value)) {
    require(peek->passBytes == static_cast<std::int64_t>(size));
  }
  return 0;
}
