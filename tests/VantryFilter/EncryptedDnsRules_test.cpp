/*
 * Checks the rules that recognise encrypted DNS, apart from any lock or log. A list of endpoint
 * domains is parsed by fromList or load into either the rules or an error text; the rules then
 * judge names and new flows, and query judges the bytes of plain DNS flows. The table rows are
 * independent of each other, as every call is given all it needs. The shipped list is read from
 * the source tree, so a bad entry in that data file fails here too.
 */
#include "VantryFilter/EncryptedDnsRules.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/VantryCore/DnsMessageBuilder.hpp"

namespace vantry {
namespace {

using NewFlow = EncryptedDnsRules::NewFlow;

// Climbs three folders up from the fixtures. The normalising works on the text of the path and
// does not look at the disk, so a moved folder shows up when the list is loaded.
const std::filesystem::path shippedList = (std::filesystem::path(VANTRY_TEST_FIXTURES) / ".." /
                                           ".." / ".." / "VantryFilter" / "doh-endpoints.txt")
                                              .lexically_normal();

// For lists that must parse: if fromList gives an error text, std::get throws and the test fails.
EncryptedDnsRules rulesOf(std::string_view list) {
  return std::get<EncryptedDnsRules>(EncryptedDnsRules::fromList(list));
}

// For example.org this makes 12 bytes of header, 13 of name and 4 of type and class, 29 in all;
// for the canary it is 41.
Bytes queryFor(const std::string& name) {
  Message message;
  return message.u16(7).u16(0x0100).u16(1).u16(0).u16(0).u16(0).name(name).u16(1).u16(1).bytes;
}

// Over TCP a message follows its length.
Bytes overTcp(const Bytes& message) {
  // The 29-byte query becomes 31 bytes, starting with 0x00 0x1d.
  Message framed;
  return framed.u16(static_cast<std::uint16_t>(message.size())).raw(message).bytes;
}

// Takes its own copy to cut. A count above the size would pad with zeros instead.
Bytes firstBytes(Bytes bytes, std::size_t count) {
  bytes.resize(count);
  return bytes;
}

TEST(EncryptedDnsRules, AListHoldsADomainPerLineWithComments) {
  const auto rules = rulesOf(
      "# resolvers\r\n"
      "\n"
      "  dns.example   # the first\r\n"
      "Resolver.Example.\n"
      "dns.example\n"
      "last.example");
  // Four entries but three endpoints, as dns.example appears twice. The list also mixes line
  // endings, capitals, a trailing dot and a last line without a newline.
  EXPECT_EQ(rules.endpointCount(), 3u);
  for (const auto* name :
       {"dns.example", "mozilla.dns.example", "resolver.example", "LAST.example"}) {
    EXPECT_TRUE(rules.refusesName(name)) << name;
  }
  // Names match by whole labels: mozilla.dns.example lies under dns.example, while
  // otherdns.example merely ends in the same letters. The last name stands in a comment.
  for (const auto* name : {"example", "otherdns.example", "resolvers"}) {
    EXPECT_FALSE(rules.refusesName(name)) << name;
  }
  // One bad line fails the whole list. The blank line counts, which makes the bad one number 3.
  EXPECT_EQ(std::get<std::string>(EncryptedDnsRules::fromList("ok.example\n\nnot a name\n")),
            "line 3: not a domain name: not a name");
  EXPECT_EQ(std::get<std::string>(EncryptedDnsRules::load("/nonexistent/list.txt")),
            "/nonexistent/list.txt cannot be read");
}

TEST(EncryptedDnsRules, TheShippedListReadsAndNamesOnlyEndpoints) {
  auto loaded = EncryptedDnsRules::load(shippedList);
  // Must stop the test on failure, because the next line would throw. The error text is fetched
  // only when the assertion fails, so the std::get in the message is harmless on success.
  ASSERT_TRUE(std::holds_alternative<EncryptedDnsRules>(loaded)) << std::get<std::string>(loaded);
  const auto& rules = std::get<EncryptedDnsRules>(loaded);
  for (const auto* name : {"dns.google", "mozilla.cloudflare-dns.com", "dns.quad9.net",
                           "chrome.cloudflare-dns.com", "doh.opendns.com"}) {
    EXPECT_TRUE(rules.refusesName(name)) << name;
  }
  // The sites of the resolvers' owners stay reachable.
  for (const auto* name : {"google.com", "www.cloudflare.com", "quad9.net", "example.org"}) {
    EXPECT_FALSE(rules.refusesName(name)) << name;
  }
  // The list is found relative to the program: from the folder above bin, down into share.
  EXPECT_EQ(EncryptedDnsRules::installedList("/usr/bin/VantryFilter"),
            "/usr/share/vantrykey/doh-endpoints.txt");
}

TEST(EncryptedDnsRules, NewFlowsToEncryptedDnsAreRefusedAndDnsQueriesRead) {
  const auto rules = rulesOf("dns.example\n");
  // Port 853 decides before the name does, so dns.example there gives refuseEncryptedDns and not
  // refuseName. The canary domain is refused with its subdomains although the list does not
  // mention it. A transport other than TCP or UDP, or a missing port, leaves the flow as usual.
  const struct {
    std::optional<std::string_view> host;
    Transport transport;
    std::optional<std::uint16_t> port;
    NewFlow expected;
  } cases[] = {
      {std::nullopt, Transport::tcp, 853, NewFlow::refuseEncryptedDns},
      {"allowed.example", Transport::udp, 853, NewFlow::refuseEncryptedDns},
      {std::nullopt, Transport::other, 853, NewFlow::asUsual},
      {"dns.example", Transport::tcp, 443, NewFlow::refuseName},
      {"dns.example", Transport::udp, 443, NewFlow::refuseName},
      {"a.use-application-dns.net", Transport::tcp, 443, NewFlow::refuseName},
      {std::nullopt, Transport::udp, 53, NewFlow::readQueries},
      {std::nullopt, Transport::tcp, 53, NewFlow::readQueries},
      // An endpoint's name for an address: only what can carry DNS over HTTPS or TLS is refused,
      // so a resolver of the machine's that also serves DNS over HTTPS still answers plainly.
      {"dns.example", Transport::udp, 53, NewFlow::readQueries},
      {"dns.example", Transport::tcp, 53, NewFlow::readQueries},
      {"dns.example", Transport::tcp, 853, NewFlow::refuseEncryptedDns},
      {"dns.example", Transport::tcp, 80, NewFlow::asUsual},
      {"dns.example", Transport::other, 443, NewFlow::asUsual},
      {std::nullopt, Transport::tcp, 443, NewFlow::asUsual},
      {"allowed.example", Transport::tcp, 443, NewFlow::asUsual},
      {std::nullopt, Transport::udp, std::nullopt, NewFlow::asUsual},
  };
  for (const auto& given : cases) {
    EXPECT_EQ(rules.newFlow(given.host, given.transport, given.port), given.expected)
        << given.host.value_or("-") << " " << given.port.value_or(0);
  }
}

TEST(EncryptedDnsRules, AQueryForTheCanaryIsRefused) {
  const auto canary = queryFor("use-application-dns.net");
  const auto other = queryFor("example.org");
  const auto peek = EncryptedDnsRules::queryPeekBytes;
  const auto size = [](const Bytes& bytes) { return static_cast<std::int64_t>(bytes.size()); };
  // Over UDP the offset plays no part, as every datagram is a message of its own; over TCP the
  // first message alone is read. While it is incomplete, 0 bytes are passed so that the next look
  // starts at the length again: 20 bytes of the framed canary ask for 2 + 41 = 43, and a single
  // byte asks for 2. An announced 65535 is held to queryPeekBytes.
  const struct {
    const char* what;
    Transport transport;
    std::uint64_t offset;
    Bytes bytes;
    DataVerdict expected;
  } cases[] = {
      {"the canary", Transport::udp, 0, canary, DataVerdict::drop()},
      {"a later datagram", Transport::udp, 90, canary, DataVerdict::drop()},
      // Each datagram of the flow is read, whatever it holds.
      {"another name", Transport::udp, 0, other, DataVerdict::passAndPeek(size(other), peek)},
      {"no query", Transport::udp, 0, {1, 2, 3}, DataVerdict::passAndPeek(3, peek)},
      {"the canary over TCP", Transport::tcp, 0, overTcp(canary), DataVerdict::drop()},
      {"another name over TCP", Transport::tcp, 0, overTcp(other), DataVerdict::allow()},
      // Over TCP the look asked for is the length, then the message it announces.
      {"half a query over TCP", Transport::tcp, 0, firstBytes(overTcp(canary), 20),
       DataVerdict::passAndPeek(0, size(overTcp(canary)))},
      {"half a length", Transport::tcp, 0, {0}, DataVerdict::passAndPeek(0, 2)},
      {"a length beyond the look",
       Transport::tcp,
       0,
       {0xff, 0xff, 0},
       DataVerdict::passAndPeek(0, peek)},
      {"a later message over TCP", Transport::tcp, 31, overTcp(canary), DataVerdict::allow()},
      {"a whole message that is no query", Transport::tcp, 0, overTcp({1, 2, 3}),
       DataVerdict::allow()},
  };
  for (const auto& given : cases) {
    // Called on the class, without a list: the canary is known to the rules themselves.
    EXPECT_EQ(EncryptedDnsRules::query(given.transport, given.offset, given.bytes), given.expected)
        << given.what;
  }
}

}  // namespace
}  // namespace vantry
