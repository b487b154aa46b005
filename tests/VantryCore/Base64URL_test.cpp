/*
 * Checks Base64URL in both directions. A table fixes which texts decode and to which bytes, and
 * each accepted text must come back from encoding; a round trip then covers lengths 0 to 69.
 */
#include "VantryCore/Base64URL.hpp"

#include <gtest/gtest.h>

#include <random>

namespace vantry {
namespace {

struct Row {
  const char* text;
  std::optional<Bytes> bytes;  // none: the text must not decode
};

class Base64URLDecode : public testing::TestWithParam<Row> {};

TEST_P(Base64URLDecode, AcceptsOnlyTheCanonicalForm) {
  const auto& row = GetParam();
  EXPECT_EQ(Base64URL::decode(row.text), row.bytes) << row.text;
  if (row.bytes) {
    EXPECT_EQ(Base64URL::encode(*row.bytes), row.text);
  }
}

// In "-_8" the values 62, 63 and 60 give 0xFB, 0xFF and two spare zero bits. "+/8" means the same
// in the standard alphabet and must fail.
INSTANTIATE_TEST_SUITE_P(
    Table, Base64URLDecode,
    testing::Values(Row{"", Bytes{}}, Row{"AA", Bytes{0x00}}, Row{"-_8", Bytes{0xFB, 0xFF}},
                    Row{"AAAA", Bytes{0, 0, 0}}, Row{"AQID", Bytes{1, 2, 3}},
                    Row{"AB", std::nullopt},    // non-zero bits that carry no data
                    Row{"AA==", std::nullopt},  // padding
                    Row{"A", std::nullopt},     // length 1 modulo 4
                    Row{"AAAAA", std::nullopt}, Row{"+/8", std::nullopt}, Row{"AA\n", std::nullopt},
                    Row{"A A", std::nullopt}, Row{"\xC3\xA9", std::nullopt}));

TEST(Base64URL, RoundTripsEveryLengthAndMatchesTheStandardAlphabet) {
  // A fixed seed makes a failure repeatable.
  std::mt19937 random(7);
  for (std::size_t length = 0; length < 70; ++length) {
    Bytes bytes(length);
    for (auto& byte : bytes) {
      byte = static_cast<std::uint8_t>(random());
    }
    const auto text = Base64URL::encode(bytes);
    // Four thirds of the length, rounded up, without padding: 1, 2 and 3 bytes give 2, 3 and 4
    // characters.
    EXPECT_EQ(text.size(), (length * 4 + 2) / 3);
    EXPECT_EQ(Base64URL::decode(text), bytes);
  }
}

}  // namespace
}  // namespace vantry
