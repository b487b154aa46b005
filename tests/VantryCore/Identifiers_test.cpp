/*
 * Checks fixed-size values and their text forms: challenges and secrets of exactly 32 bytes, and
 * 16-byte identifiers written as lower-case hex in hyphenated groups. A value has one accepted
 * text, so parsing refuses padding, line breaks, upper case, braces and misplaced hyphens even
 * where the bytes could still be recovered.
 */
#include "VantryCore/Identifiers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <random>

#include "VantryCore/Base64URL.hpp"

namespace vantry {
namespace {

TEST(Challenge, MadeOnlyFromExactly32Bytes) {
  EXPECT_FALSE(Challenge::make(Bytes(31)));
  EXPECT_FALSE(Challenge::make(Bytes(33)));
  EXPECT_FALSE(Challenge::make(Bytes{}));
  EXPECT_TRUE(Challenge::make(Bytes(32, 7)));
  EXPECT_FALSE(PairingSecret::make(Bytes(31)));
  EXPECT_FALSE(TagSecret::make(Bytes(64)));
}

TEST(Challenge, TextFormIsCanonical43Characters) {
  const auto challenge = Challenge::random();
  const auto text = challenge.base64URL();
  // 32 bytes are 256 bits, which take 43 characters of 6 bits each without padding. In the same
  // way 31 bytes take 42 characters and 33 take 44.
  ASSERT_EQ(text.size(), 43u);
  EXPECT_EQ(Challenge::fromBase64URL(text), challenge);
  EXPECT_FALSE(Challenge::fromBase64URL(text + "="));
  EXPECT_FALSE(Challenge::fromBase64URL(text.substr(0, 20) + "\n" + text.substr(20)));
  // Canonical texts of other lengths decode to bytes but are no challenge.
  const auto shorter = Base64URL::encode(Bytes(31, 1));
  const auto longer = Base64URL::encode(Bytes(33, 1));
  EXPECT_EQ(shorter.size(), 42u);
  EXPECT_EQ(longer.size(), 44u);
  EXPECT_TRUE(Base64URL::decode(shorter));
  EXPECT_FALSE(Challenge::fromBase64URL(shorter));
  EXPECT_FALSE(Challenge::fromBase64URL(longer));
  EXPECT_FALSE(Challenge::fromBase64URL(""));
}

TEST(Challenge, RandomValuesDiffer) { EXPECT_NE(Challenge::random(), Challenge::random()); }

TEST(Challenge, JSONIsTheTextAndDecodingNamesTheFault) {
  const auto challenge = Challenge::random();
  const nlohmann::json json = challenge.toJSON();
  EXPECT_EQ(json, challenge.base64URL());
  EXPECT_EQ(std::get<Challenge>(Challenge::fromJSON(json)), challenge);

  // "AAAA" is well-formed base64url but holds only 3 bytes, so it counts as corrupted data. The
  // number 42 below is not a string at all and counts as a type mismatch.
  const auto corrupted = std::get<DecodingError>(Challenge::fromJSON("AAAA"));
  EXPECT_EQ(corrupted.kind, DecodingError::Kind::dataCorrupted);
  EXPECT_EQ(corrupted.message, "not a 32-byte base64url value");
  const auto padded = std::get<DecodingError>(Challenge::fromJSON(challenge.base64URL() + "="));
  EXPECT_EQ(padded.message, "not a 32-byte base64url value");
  const auto mismatch = std::get<DecodingError>(Challenge::fromJSON(42));
  EXPECT_EQ(mismatch.kind, DecodingError::Kind::typeMismatch);
}

TEST(TagSecret, SeededGeneratorGivesTheLowByteOfEachDraw) {
  std::mt19937_64 first(99);
  std::mt19937_64 second(99);
  EXPECT_EQ(TagSecret::random(first), TagSecret::random(second));

  // Two engines with the same seed run side by side. The bytes agree only if random() draws once
  // for each byte, in order, and keeps the low 8 bits.
  std::mt19937_64 reference(5);
  std::mt19937_64 generator(5);
  const auto secret = TagSecret::random(generator);
  for (const auto byte : secret.bytes()) {
    EXPECT_EQ(byte, static_cast<std::uint8_t>(reference() & 0xFF));
  }
}

TEST(MacID, AcceptsOnlyItsOwnLowerCaseForm) {
  std::mt19937 random(3);
  for (int round = 0; round < 50; ++round) {
    MacID::UUID uuid;
    for (auto& byte : uuid) {
      byte = static_cast<std::uint8_t>(random());
    }
    const MacID mac(uuid);
    const auto text = mac.lowercased();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(MacID::fromLowercased(text), mac);

    std::string upper = text;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // An identifier without any of the letters a to f looks the same in upper case and is rightly
    // accepted.
    if (upper != text) {
      EXPECT_FALSE(MacID::fromLowercased(upper));
    }
    EXPECT_FALSE(MacID::fromLowercased("{" + text + "}"));
    std::string bare = text;
    std::erase(bare, '-');
    EXPECT_FALSE(MacID::fromLowercased(bare));
  }
}

TEST(MacID, TextFollowsTheByteOrder) {
  MacID::UUID uuid{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                   0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  EXPECT_EQ(MacID(uuid).lowercased(), "01234567-89ab-cdef-fedc-ba9876543210");
  EXPECT_FALSE(MacID::fromLowercased("01234567-89ab-cdef-fedc-ba987654321"));
  EXPECT_FALSE(MacID::fromLowercased("01234567-89ab-cdef-fedc-ba98765432100"));
  // The length of 36 and the four hyphens are right, but the groups run 12-4-4-4-8 and not
  // 8-4-4-4-12, so positions count too.
  EXPECT_FALSE(MacID::fromLowercased("0123456789ab-cdef-fedc-ba98-76543210"));
}

}  // namespace
}  // namespace vantry
