#include "Platform/NetfilterFlowSource/DnsAnswers.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "Platform/NetfilterFlowSource/DnsNames.hpp"
#include "tests/VantryCore/DnsMessageBuilder.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;

// The header and the question "Shop.Example" (at offset 12) of a response with `answers`.
Message response(std::uint16_t answers, std::uint16_t flags = 0x8180) {
  // The question's name takes 14 bytes from offset 12 and its type and class 4 more, so the first
  // answer starts at offset 30. The cases below use both offsets: pointer(12) names the question,
  // and pointer(30) in the first answer points to itself.
  Message message;
  message.u16(0x1234)
      .u16(flags)
      .u16(1)
      .u16(answers)
      .u16(0)
      .u16(0)
      .name("Shop.Example")
      .u16(1)
      .u16(1);
  return message;
}

// The name is expected in lower case although the question is sent as "Shop.Example".
DnsAddress v4(std::uint8_t last, std::uint32_t ttl) {
  return {"shop.example", AF_INET, {192, 0, 2, last}, ttl};
}

// An HTTPS record's data: priority, target "." and its parameters (key, value).
Bytes httpsRecord(std::uint16_t priority,
                  const std::vector<std::pair<std::uint16_t, Bytes>>& params) {
  Message data;
  data.u16(priority).raw({0});
  for (const auto& [key, value] : params) {
    data.u16(key).u16(static_cast<std::uint16_t>(value.size())).raw(value);
  }
  return data.bytes;
}

// Cuts a record short. With both hints the HTTPS data is 3 + 8 + 20 = 31 bytes, so keeping 20 ends
// it five bytes into the IPv6 address. The case expects no address at all, not even the IPv4 hint
// that is still whole.
Bytes firstBytes(Bytes bytes, std::size_t count) {
  bytes.resize(count);
  return bytes;
}

struct AnswersCase {
  std::string name;
  Bytes message;
  std::vector<DnsAddress> expected;
};

TEST(DnsAnswers, GivesTheQuestionsNameForEachAddress) {
  DnsAddress six{"shop.example", AF_INET6, {0x20, 0x01, 0x0d, 0xb8}, 30};
  six.address[15] = 1;
  Bytes sixBytes(six.address.begin(), six.address.end());
  const AnswersCase cases[] = {
      {"twoA",
       response(2)
           .pointer(12)
           .record(1, 60, {192, 0, 2, 1})
           .pointer(12)
           .record(1, 60, {192, 0, 2, 2})
           .bytes,
       {v4(1, 60), v4(2, 60)}},
      {"aaaa", response(1).pointer(12).record(28, 30, sixBytes).bytes, {six}},
      // An alias first: the address still belongs to the name asked for.
      {"throughAlias",
       response(2)
           .pointer(12)
           .record(5, 60, {3, 'c', 'd', 'n', 0})
           .name("cdn")
           .record(1, 20, {192, 0, 2, 9})
           .bytes,
       {v4(9, 20)}},
      // A service record's address hints, which a browser may connect to at once.
      {"httpsHints",
       response(1)
           .pointer(12)
           .record(65, 40,
                   httpsRecord(
                       1, {{1, {2, 'h', '2'}}, {4, {192, 0, 2, 7, 192, 0, 2, 8}}, {6, sixBytes}}))
           .bytes,
       {v4(7, 40), v4(8, 40), DnsAddress{six.name, AF_INET6, six.address, 40}}},
      {"aliasModeHasNoHints", response(1).pointer(12).record(65, 40, httpsRecord(0, {})).bytes, {}},
      {"hintOfAWrongLength",
       response(1).pointer(12).record(65, 40, httpsRecord(1, {{4, {192, 0, 2}}})).bytes,
       {}},
      {"hintsCutShort",
       response(1)
           .pointer(12)
           .record(65, 40, firstBytes(httpsRecord(1, {{4, {192, 0, 2, 7}}, {6, sixBytes}}), 20))
           .bytes,
       {}},
      {"wrongLengthSkipped", response(1).pointer(12).record(1, 60, {192, 0, 2}).bytes, {}},
      {"query", response(1, 0x0100).pointer(12).record(1, 60, {192, 0, 2, 1}).bytes, {}},
      {"nxdomain", response(0, 0x8183).bytes, {}},
      {"truncatedRecord", response(1).pointer(12).u16(1).u16(1).bytes, {}},
      {"pointerForward", response(1).pointer(200).record(1, 60, {192, 0, 2, 1}).bytes, {}},
      {"pointerToItself", response(1).pointer(30).record(1, 60, {192, 0, 2, 1}).bytes, {}},
      {"empty", {}, {}},
  };
  for (const auto& given : cases) {
    SCOPED_TRACE(given.name);
    EXPECT_EQ(readDnsAnswers(given.message), given.expected);
  }
}

// A CNAME record's data: the alias's name, uncompressed.
Bytes aliasTo(const std::string& name) {
  Message data;
  return data.name(name).bytes;
}

// `count` aliases from the question's name: shop.example -> a1.cdn -> ... -> a<count>.cdn.
Message aliasChainOf(int count, std::uint16_t answers) {
  Message message = response(answers).pointer(12).record(5, 60, aliasTo("a1.cdn"));
  for (int alias = 1; alias < count; ++alias) {
    message.name("a" + std::to_string(alias) + ".cdn")
        .record(5, 60, aliasTo("a" + std::to_string(alias + 1) + ".cdn"));
  }
  return message;
}

TEST(DnsAnswers, TakesOnlyRecordsOwnedAlongTheAliasChainFromTheQuestion) {
  // The question's name is at 12, its "example" label at 17.
  const AnswersCase cases[] = {
      {"chainInOrder",
       response(3)
           .pointer(12)
           .record(5, 60, aliasTo("edge.cdn"))
           .name("edge.cdn")
           .record(5, 60, aliasTo("node.cdn"))
           .name("node.cdn")
           .record(1, 20, {192, 0, 2, 9})
           .bytes,
       {v4(9, 20)}},
      {"chainOutOfOrder",
       response(3)
           .name("node.cdn")
           .record(1, 20, {192, 0, 2, 9})
           .name("edge.cdn")
           .record(5, 60, aliasTo("node.cdn"))
           .pointer(12)
           .record(5, 60, aliasTo("edge.cdn"))
           .bytes,
       {v4(9, 20)}},
      // As servers write it: the alias "www.example" (at 42) points back at the question's
      // "example", and the address record's owner back at the alias.
      {"compressedAlias",
       response(2)
           .pointer(12)
           .record(5, 60, Message().raw({3, 'w', 'w', 'w'}).pointer(17).bytes)
           .pointer(42)
           .record(1, 20, {192, 0, 2, 9})
           .bytes,
       {v4(9, 20)}},
      // Another name's records in the same answer, as a poisoning server adds them: an address
      // for a name never asked for, and an alias chain of its own, are passed over.
      {"ownerOffTheChain",
       response(4)
           .pointer(12)
           .record(1, 60, {192, 0, 2, 1})
           .name("blocked.test")
           .record(1, 60, {192, 0, 2, 66})
           .name("evil.test")
           .record(5, 60, aliasTo("evil.cdn"))
           .name("evil.cdn")
           .record(1, 60, {192, 0, 2, 67})
           .bytes,
       {v4(1, 60)}},
      {"hintsOffTheChain",
       response(1)
           .name("blocked.test")
           .record(65, 40, httpsRecord(1, {{4, {192, 0, 2, 66}}}))
           .bytes,
       {}},
      {"aliasLoop",
       response(3)
           .pointer(12)
           .record(5, 60, aliasTo("edge.cdn"))
           .name("edge.cdn")
           .record(5, 60, aliasTo("shop.example"))
           .pointer(12)
           .record(1, 60, {192, 0, 2, 1})
           .bytes,
       {}},
      {"aliasToItself",
       response(2)
           .pointer(12)
           .record(5, 60, aliasTo("shop.example"))
           .pointer(12)
           .record(1, 60, {192, 0, 2, 1})
           .bytes,
       {}},
      // Two aliases for one name: which one the answer means cannot be told.
      {"aliasFork",
       response(3)
           .pointer(12)
           .record(5, 60, aliasTo("edge.cdn"))
           .pointer(12)
           .record(5, 60, aliasTo("other.cdn"))
           .name("edge.cdn")
           .record(1, 60, {192, 0, 2, 9})
           .bytes,
       {}},
      {"aliasWithBytesAfterItsName",
       response(2)
           .pointer(12)
           .record(5, 60, Message().name("edge.cdn").raw({0}).bytes)
           .name("edge.cdn")
           .record(1, 60, {192, 0, 2, 9})
           .bytes,
       {}},
      {"longestChain",
       aliasChainOf(8, 9).name("a8.cdn").record(1, 60, {192, 0, 2, 9}).bytes,
       {v4(9, 60)}},
      {"chainTooLong", aliasChainOf(9, 10).name("a9.cdn").record(1, 60, {192, 0, 2, 9}).bytes, {}},
  };
  for (const auto& given : cases) {
    SCOPED_TRACE(given.name);
    EXPECT_EQ(readDnsAnswers(given.message), given.expected);
  }
}

// The minimum life is 60 seconds: a TTL of 5 still names the address at 59 s and no longer at 60
// s, while a TTL of 600 counts as it is.
TEST(DnsNames, NamesAnAddressForItsAnswersLifeWithinBounds) {
  DnsNames names(2);
  const DnsNames::Clock::time_point now{};
  names.learn({v4(1, 5), v4(2, 600)}, now);
  // A short TTL still names the address for the minimum life.
  EXPECT_EQ(names.nameOf(AF_INET, v4(1, 0).address, now + 59s), "shop.example");
  EXPECT_FALSE(names.nameOf(AF_INET, v4(1, 0).address, now + 60s));
  EXPECT_EQ(names.nameOf(AF_INET, v4(2, 0).address, now + 599s), "shop.example");
  // The family is part of the key, so the same bytes asked for as IPv6 find nothing.
  EXPECT_FALSE(names.nameOf(AF_INET6, v4(2, 0).address, now));
  // Full: the least recently used address makes room.
  DnsNames full(2);
  full.learn({v4(1, 600), v4(2, 600)}, now);
  // This lookup counts as a use. It leaves address 2 as the least recently used one, which address
  // 3 then replaces.
  EXPECT_TRUE(full.nameOf(AF_INET, v4(1, 0).address, now));
  full.learn({v4(3, 600)}, now);
  EXPECT_TRUE(full.nameOf(AF_INET, v4(1, 0).address, now));
  EXPECT_FALSE(full.nameOf(AF_INET, v4(2, 0).address, now));
  EXPECT_TRUE(full.nameOf(AF_INET, v4(3, 0).address, now));
}

}  // namespace
}  // namespace vantry
