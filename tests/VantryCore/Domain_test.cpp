/*
 * Checks that Domain::make trims white space, drops one trailing dot and lowers the case, and
 * gives no Domain for text that is still not a plain ASCII host name afterwards. A table covers
 * the accepted and refused spellings; the other tests cover length, equality and hashing, which go
 * by the normalised name.
 */
#include "VantryCore/Domain.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantry {
namespace {

struct Row {
  std::string text;
  std::optional<std::string> name;  // none: no Domain
};

class DomainConstruction : public testing::TestWithParam<Row> {};

TEST_P(DomainConstruction, NormalisesOrRefuses) {
  const auto& row = GetParam();
  const auto domain = Domain::make(row.text);
  // Ends the case when only one side has a value, so row.name can be dereferenced wherever domain
  // is set.
  ASSERT_EQ(domain.has_value(), row.name.has_value()) << "'" << row.text << "'";
  if (domain) {
    EXPECT_EQ(domain->name(), *row.name);
    EXPECT_EQ(domain->description(), *row.name);
  }
}

// The "\xFF" literal stands apart because the hex escape would otherwise take in the 'e' of
// "example". The last row gives its length, 12, because a plain literal would end at the NUL after
// "exa".
INSTANTIATE_TEST_SUITE_P(
    Table, DomainConstruction,
    testing::Values(
        Row{" Example.COM. ", "example.com"}, Row{"\t\nexample.com\r\n", "example.com"},
        Row{"localhost", "localhost"}, Row{"10.0.0.1", "10.0.0.1"}, Row{"-a-.b_", "-a-.b_"},
        Row{"xn--bcher-kva.example", "xn--bcher-kva.example"},
        // Unicode white space is trimmed; the full lower-case mapping can give ASCII.
        Row{"\u00A0example.com\u3000", "example.com"}, Row{"\u2028EXAMPLE.com", "example.com"},
        Row{"\u212Aey.example", "key.example"},  // KELVIN SIGN lowers to "k"
        Row{"\u0130.example", std::nullopt},     // lowers to "i" and a combining dot
        Row{"example.com..", std::nullopt}, Row{".", std::nullopt}, Row{"", std::nullopt},
        Row{"   ", std::nullopt}, Row{".example.com", std::nullopt}, Row{"a..b", std::nullopt},
        Row{"b\u00FCcher.example", std::nullopt}, Row{"ftp://example.com", std::nullopt},
        Row{"example.com:443", std::nullopt}, Row{"*.example.com", std::nullopt},
        Row{"exa mple.com", std::nullopt}, Row{"exa\u00A0mple.com", std::nullopt},
        Row{"\xFF"
            "example.com",
            std::nullopt},  // invalid UTF-8
        Row{std::string("exa\0mple.com", 12), std::nullopt}));

TEST(Domain, LongNamesHaveNoLengthLimit) {
  const std::string label(300, 'a');
  const auto domain = Domain::make(label + ".EXAMPLE");
  ASSERT_TRUE(domain);
  EXPECT_EQ(domain->name(), label + ".example");
}

TEST(Domain, EqualityAndHashFollowTheName) {
  EXPECT_EQ(Domain::make("Example.com"), Domain::make("example.com."));
  // Equal domains must hash alike, or a hashed container would keep both spellings.
  EXPECT_EQ(std::hash<Domain>{}(*Domain::make("A.b")), std::hash<Domain>{}(*Domain::make("a.b")));
  EXPECT_NE(Domain::make("a.b"), Domain::make("a.c"));
}

}  // namespace
}  // namespace vantry
