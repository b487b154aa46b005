/*
 * Checks how a pairing secret is written to an NFC tag record and how a scanned tag is judged.
 * Records come from VantryTag::record or are spelled out by hand through the ours and payload
 * helpers, then go to VantryTag::verify with the paired secret, which answers with acceptance or a
 * reason for rejection. The hand-made records pin the byte layout independently of the writer,
 * while the random secrets show that writer and reader agree. The later tests cover the wording
 * shown to the user and a replaced external type.
 */
#include "VantryCore/TagRecord.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vantry {
namespace {

// The same byte that payload() fills with by default, so payload(1, 32) carries exactly this
// secret. The other secret is its bitwise complement.
const TagSecret paired = *TagSecret::make(Bytes(32, 0x5A));
const TagSecret other = *TagSecret::make(Bytes(32, 0xA5));

Bytes text(std::string_view value) { return Bytes(value.begin(), value.end()); }

// Type name format 4 is NDEF's external type. A row that needs our type under another format has
// to build its NDEFRecord itself.
NDEFRecord ours(Bytes payload, std::string_view type = VantryTag::defaultExternalType) {
  return NDEFRecord{4, text(type), std::move(payload)};
}

// One version byte, then secretLength copies of fill: payload(1, 32) is 33 bytes long, payload(1,
// 0) is the version alone.
Bytes payload(std::uint8_t version, std::size_t secretLength, std::uint8_t fill = 0x5A) {
  Bytes bytes{version};
  bytes.insert(bytes.end(), secretLength, fill);
  return bytes;
}

// The hex escape ends at the k because k is no hexadecimal digit; a name starting with a to f
// would be swallowed into it.
const NDEFRecord uriRecord{1, text("U"), text("\x04korvane.com")};
const NDEFRecord emptyRecord{0, {}, {}};

TEST(TagRecord, RecordCarriesTheVersionAndTheSecret) {
  const auto record = VantryTag::record(paired);
  EXPECT_EQ(record.typeNameFormat, 4);
  EXPECT_EQ(record.type, text("korvane.com:vantrykey"));
  EXPECT_EQ(record.payload, payload(0x01, 32));

  // The fixed seed makes the generator repeat its sequence, so a failing round can be reproduced.
  std::mt19937_64 generator(11);
  for (int round = 0; round < 20; ++round) {
    const auto secret = TagSecret::random(generator);
    const std::vector<NDEFRecord> tag{VantryTag::record(secret)};
    EXPECT_EQ(VantryTag::verify(tag, secret), TagVerdict::accepted());
  }
}

TEST(TagRecord, JudgesEveryKindOfTag) {
  struct Row {
    const char* name;
    std::vector<NDEFRecord> records;
    std::optional<Rejection> rejection;  // none: accepted
  };
  // The rows also pin the order of the checks: version 0 without a secret is reported as an
  // unsupported version, not as malformed, so the version is judged before the length. Two records
  // of ours are malformed although either alone would be accepted.
  const std::vector<Row> rows{
      {"no records", {}, Rejection::empty()},
      {"only empty records", {emptyRecord, emptyRecord}, Rejection::empty()},
      {"a well-known record only", {uriRecord}, Rejection::notVantry()},
      {"another external type",
       {ours(payload(1, 32), "korvane.com:other")},
       Rejection::notVantry()},
      {"our type as a longer name",
       {ours(payload(1, 32), "korvane.com:vantrykeys")},
       Rejection::notVantry()},
      {"our type under another format",
       {NDEFRecord{2, text("korvane.com:vantrykey"), payload(1, 32)}},
       Rejection::notVantry()},
      {"ours", {ours(payload(1, 32))}, std::nullopt},
      {"ours in upper case", {ours(payload(1, 32), "KORVANE.COM:VantryKey")}, std::nullopt},
      {"ours among others",
       {emptyRecord, uriRecord, ours(payload(1, 32)), uriRecord},
       std::nullopt},
      {"two of ours", {ours(payload(1, 32)), ours(payload(1, 32))}, Rejection::malformed()},
      {"empty payload", {ours({})}, Rejection::malformed()},
      {"version 2", {ours(payload(2, 32))}, Rejection::unsupportedVersion(2)},
      {"version 0 without secret", {ours(payload(0, 0))}, Rejection::unsupportedVersion(0)},
      {"31 secret bytes", {ours(payload(1, 31))}, Rejection::malformed()},
      {"33 secret bytes", {ours(payload(1, 33))}, Rejection::malformed()},
      {"version byte only", {ours(payload(1, 0))}, Rejection::malformed()},
      {"another pairing's secret", {ours(payload(1, 32, 0xA5))}, Rejection::otherPairing()},
  };
  for (const auto& row : rows) {
    const auto verdict = VantryTag::verify(row.records, paired);
    EXPECT_EQ(verdict,
              row.rejection ? TagVerdict::rejected(*row.rejection) : TagVerdict::accepted())
        << row.name;
  }
  // Repeats the last row with a record made by the writer instead of by hand.
  EXPECT_EQ(VantryTag::verify(std::vector{VantryTag::record(other)}, paired),
            TagVerdict::rejected(Rejection::otherPairing()));
}

TEST(TagRecord, RejectionsSpeakToTheUser) {
  EXPECT_EQ(Rejection::unsupportedVersion(2).description(),
            "This tag uses an unknown format (version 2).");
  EXPECT_EQ(Rejection::unsupportedVersion(255).description(),
            "This tag uses an unknown format (version 255).");
  EXPECT_EQ(Rejection::empty().description(), "This tag is blank.");
  EXPECT_EQ(Rejection::notVantry().description(), "This tag is not set up for Vantrykey.");
  EXPECT_EQ(Rejection::malformed().description(), "This tag is damaged.");
  EXPECT_EQ(Rejection::otherPairing().description(), "This is not the paired tag.");
  EXPECT_EQ(Rejection::unsupportedVersion(2).version(), 2);
  // Absent rather than zero, since 0 is itself a version that can be reported.
  EXPECT_EQ(Rejection::malformed().version(), std::nullopt);
  // Equality must include the version, or the version rows of the table above would pass with the
  // wrong number.
  EXPECT_NE(Rejection::unsupportedVersion(2), Rejection::unsupportedVersion(3));
}

TEST(TagRecord, ExternalTypeIsASetting) {
  constexpr std::string_view custom = "example.org:key";
  const std::vector<NDEFRecord> tag{VantryTag::record(paired, custom)};
  EXPECT_EQ(tag.front().type, text(custom));
  EXPECT_EQ(VantryTag::verify(tag, paired, custom), TagVerdict::accepted());
  // The payload still holds the paired secret, so the type alone causes this rejection.
  EXPECT_EQ(VantryTag::verify(tag, paired), TagVerdict::rejected(Rejection::notVantry()));
}

}  // namespace
}  // namespace vantry
