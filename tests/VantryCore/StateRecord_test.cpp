#include "VantryCore/StateRecord.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace vantry {
namespace {

using StateRecord::Corruption;
using StateRecord::Reading;

Domain domain(const char* text) { return *Domain::make(text); }

VendorDictionary recordOf(std::string_view json) {
  return {{"vantry.state", PropertyList(Bytes(json.begin(), json.end()))}};
}

std::string textOf(const VendorDictionary& dictionary) {
  const auto& bytes = *dictionary.at("vantry.state").get<Bytes>();
  return std::string(bytes.begin(), bytes.end());
}

TEST(StateRecord, NothingStoredIsAbsentAndActsAsTheInitialState) {
  for (const auto& dictionary :
       {std::optional<VendorDictionary>{}, std::optional(VendorDictionary{}),
        std::optional(VendorDictionary{{"other", PropertyList("x")}})}) {
    const auto reading = StateRecord::read(dictionary);
    EXPECT_TRUE(reading.isAbsent());
    EXPECT_EQ(reading.state().lock(), Lock::unlocked(std::nullopt));
    EXPECT_EQ(reading.state().blocklist(), Blocklist::defaults());
    EXPECT_FALSE(reading.state().blocksAgents());
  }
}

TEST(StateRecord, WritesCompactJSONWithSortedKeys) {
  const VantryState state(Lock::unlocked(std::nullopt), Blocklist({domain("example.com")}), true);
  EXPECT_EQ(
      textOf(StateRecord::writing(state, std::nullopt)),
      R"({"blocksAgents":true,"challenge":null,"domains":["example.com"],"lockedAt":null,"version":1})");
}

TEST(StateRecord, LockedStateRoundTripsBitForBit) {
  const auto challenge = Challenge::random();
  for (const double since : {0.1 + 0.2, -63114076800.0, 788918400.123456789, 5e-324, 1e300}) {
    const VantryState state(Lock::locked(since, challenge),
                            Blocklist({domain("b.example"), domain("a.example")}), false);
    const auto reading = StateRecord::read(StateRecord::writing(state, std::nullopt));
    ASSERT_TRUE(reading.validState()) << since;
    EXPECT_EQ(*reading.validState(), state);
    const double back = *reading.validState()->lock().since();
    EXPECT_EQ(std::memcmp(&back, &since, sizeof since), 0);
  }
}

TEST(StateRecord, WritingKeepsOtherKeysAndReplacesTheRecord) {
  VendorDictionary dictionary{{"other", PropertyList(std::int64_t{7})}};
  dictionary = StateRecord::writing(VantryState::failClosed(), dictionary);
  dictionary = StateRecord::writing(VantryState::initial(), dictionary);
  EXPECT_EQ(dictionary.size(), 2u);
  EXPECT_EQ(dictionary.at("other"), PropertyList(std::int64_t{7}));
  EXPECT_EQ(*StateRecord::read(dictionary).validState(), VantryState::initial());
}

TEST(StateRecord, ReadsNormalisedDomainsInAnyOrderAndToleratesExtras) {
  const auto reading = StateRecord::read(recordOf(
      R"({"version":1,"lockedAt":null,"domains":[" Example.COM.","a.b","a.b"],"blocksAgents":false,"extra":[1]})"));
  ASSERT_TRUE(reading.validState());
  EXPECT_EQ(reading.validState()->blocklist(), Blocklist({domain("a.b"), domain("example.com")}));
  EXPECT_EQ(reading.validState()->lock().challenge(), std::nullopt);
}

struct CorruptRow {
  const char* name;
  std::string json;
  std::string descriptionStart;  // the whole text, or its start for the decoder's own wording
};

class CorruptRecord : public testing::TestWithParam<CorruptRow> {};

TEST_P(CorruptRecord, IsNamedAndActsAsFailClosed) {
  const auto& row = GetParam();
  const auto reading = StateRecord::read(recordOf(row.json));
  ASSERT_TRUE(reading.corruption()) << row.name;
  EXPECT_EQ(reading.corruption()->description().rfind(row.descriptionStart, 0), 0u)
      << reading.corruption()->description();
  EXPECT_EQ(reading.state(), VantryState::failClosed());
}

const std::string challenge43 = Challenge::random().base64URL();

INSTANTIATE_TEST_SUITE_P(
    Table, CorruptRecord,
    testing::Values(
        CorruptRow{"not json", "{nope", "undecodable: "},
        CorruptRow{"no version", R"({"lockedAt":null,"domains":[],"blocksAgents":false})",
                   "undecodable: "},
        CorruptRow{"not an object", "[1]", "undecodable: "},
        CorruptRow{"nul byte", std::string("{\"version\":1}\0", 14), "undecodable: "},
        CorruptRow{"too deep", std::string(100, '[') + std::string(100, ']'), "undecodable: "},
        CorruptRow{"version 2 first", R"({"version":2,"domains":"junk"})", "unsupported version 2"},
        CorruptRow{"version as text", R"({"version":"1"})", "undecodable: "},
        CorruptRow{"no lockedAt", R"({"version":1,"domains":[],"blocksAgents":false})",
                   "undecodable: "},
        CorruptRow{"no domains", R"({"version":1,"lockedAt":null,"blocksAgents":false})",
                   "undecodable: "},
        CorruptRow{"domain not text",
                   R"({"version":1,"lockedAt":null,"domains":[1],"blocksAgents":false})",
                   "undecodable: "},
        CorruptRow{
            "bad domain",
            R"({"version":1,"lockedAt":null,"domains":["ok.com","exa mple.com"],"blocksAgents":false})",
            "invalid domain 'exa mple.com'"},
        CorruptRow{"short challenge",
                   R"({"version":1,"lockedAt":1,"challenge":")" + challenge43.substr(0, 42) +
                       R"(","domains":[],"blocksAgents":false})",
                   "invalid challenge '" + challenge43.substr(0, 42) + "'"},
        CorruptRow{"padded challenge",
                   R"({"version":1,"lockedAt":1,"challenge":")" + challenge43 +
                       R"(=","domains":[],"blocksAgents":false})",
                   "invalid challenge '"},
        CorruptRow{
            "domain reported before challenge",
            R"({"version":1,"lockedAt":1,"challenge":"x","domains":["a b"],"blocksAgents":false})",
            "invalid domain 'a b'"}),
    [](const testing::TestParamInfo<CorruptRow>& info) {
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

TEST(StateRecord, ANonDataValueIsNamedByItsType) {
  const auto reading = StateRecord::read(VendorDictionary{{"vantry.state", PropertyList("text")}});
  ASSERT_TRUE(reading.corruption());
  EXPECT_EQ(reading.corruption()->description(), "value is a string, not data");
  EXPECT_EQ(reading.state(), VantryState::failClosed());
  const auto number =
      StateRecord::read(VendorDictionary{{"vantry.state", PropertyList(std::int64_t{1})}});
  ASSERT_TRUE(number.corruption());
  EXPECT_EQ(number.corruption()->description(), "value is an integer, not data");
}

TEST(StateRecord, MissingChallengeKeyIsValid) {
  const auto reading = StateRecord::read(
      recordOf(R"({"version":1,"lockedAt":12.5,"domains":["a.b"],"blocksAgents":true})"));
  ASSERT_TRUE(reading.validState());
  EXPECT_EQ(reading.validState()->lock(), Lock::locked(12.5, std::nullopt));
}

}  // namespace
}  // namespace vantry
