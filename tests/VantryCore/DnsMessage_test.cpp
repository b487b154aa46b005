#include "VantryCore/DnsMessage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/VantryCore/DnsMessageBuilder.hpp"

namespace vantry {
namespace {

// A query's header with `questions` questions and the given flags (0x0100: recursion desired).
Message query(std::uint16_t questions = 1, std::uint16_t flags = 0x0100) {
  Message message;
  return message.u16(0xbeef).u16(flags).u16(questions).u16(0).u16(0).u16(0);
}

Bytes cut(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

// A name of labels of 63 characters and a shorter last one, `length` characters when dotted.
std::string nameOfLength(std::size_t length) {
  std::string name;
  while (name.size() < length) {
    if (!name.empty()) {
      name += '.';
    }
    name += std::string(std::min<std::size_t>(63, length - name.size()), 'a');
  }
  return name;
}

TEST(DnsQuestionNames, ReadsTheNamesAQueryAsksAbout) {
  const auto plain = query().name("Use-Application-DNS.net").u16(1).u16(1).bytes;
  // Resolvers that send a name with its letters in random case.
  EXPECT_EQ(dnsQuestionNames(plain), std::vector<std::string>{"use-application-dns.net"});
  // A query with its EDNS record after the question.
  const auto edns =
      query(1).name("example.org").u16(28).u16(1).raw({0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0}).bytes;
  EXPECT_EQ(dnsQuestionNames(edns), std::vector<std::string>{"example.org"});
  // A second question may point back at the first one's name.
  const auto two = query(2).name("a.example").u16(1).u16(1).raw({1, 'b'}).pointer(14).u16(1).u16(1);
  EXPECT_EQ(dnsQuestionNames(two.bytes), (std::vector<std::string>{"a.example", "b.example"}));
  // The longest name DNS allows.
  const auto longest = nameOfLength(253);
  EXPECT_EQ(dnsQuestionNames(query().name(longest).u16(1).u16(1).bytes),
            std::vector<std::string>{longest});
}

TEST(DnsQuestionNames, ReadsNothingFromWhatIsNotAWholeStandardQuery) {
  const auto whole = query().name("use-application-dns.net").u16(1).u16(1).bytes;
  Message longName = query();
  for (int label = 0; label < 5; ++label) {
    longName.raw({60}).raw(Bytes(60, 'a'));
  }
  const struct {
    const char* what;
    Bytes message;
  } cases[] = {
      {"empty", {}},
      {"a header cut short", cut(whole, 11)},
      {"a name cut short", cut(whole, 20)},
      {"no type and class", cut(whole, whole.size() - 3)},
      {"a response", query(1, 0x8180).name("use-application-dns.net").u16(1).u16(1).bytes},
      {"an update (opcode 5)",
       query(1, 0x2800).name("use-application-dns.net").u16(1).u16(1).bytes},
      {"more questions than it holds",
       query(2).name("use-application-dns.net").u16(1).u16(1).bytes},
      {"a label beyond the end", query().raw({40, 'a', 'b'}).bytes},
      {"a pointer to itself", query().pointer(12).u16(1).u16(1).bytes},
      {"a pointer forwards", query().pointer(14).name("x").u16(1).u16(1).bytes},
      {"a reserved label type", query().raw({0x80, 'a', 0}).u16(1).u16(1).bytes},
      {"a name longer than DNS allows", longName.raw({0}).u16(1).u16(1).bytes},
      {"a name of 254 characters", query().name(nameOfLength(254)).u16(1).u16(1).bytes},
  };
  for (const auto& given : cases) {
    EXPECT_EQ(dnsQuestionNames(given.message), std::vector<std::string>{}) << given.what;
  }
}

}  // namespace
}  // namespace vantry
