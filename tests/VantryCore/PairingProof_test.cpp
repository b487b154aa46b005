/*
 * Checks the proof a phone sends to show it knows the pairing secret, and the session that judges
 * such requests. The proof is an HMAC-SHA256 keyed with the secret over a label, the Mac's ID and
 * the phone's public key, so a change to any input must make it fail. The tests pin it to a fixed
 * value, alter its inputs byte by byte and compare the HMAC itself with published vectors. The
 * session tests then pass keys and proofs to `judge`, which moves a waiting session to paired on
 * the first valid request and leaves it as it was on a refusal.
 */
#include "VantryCore/PairingProof.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "VantryCore/ChangeSignature.hpp"
#include "tests/VantryCore/PhoneSigner.hpp"
#include "tests/VantryCore/Wycheproof.hpp"

namespace vantry {
namespace {

const MacID mac(MacID::UUID{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98,
                            0x76, 0x54, 0x32, 0x10});

// Gives consecutive byte values, so a swapped or shifted byte changes the result, which a constant
// fill would hide.
Bytes counting(std::size_t size, std::uint8_t from) {
  Bytes bytes(size);
  std::iota(bytes.begin(), bytes.end(), from);
  return bytes;
}

const auto secret = *PairingSecret::make(counting(32, 0));

TEST(PairingProof, IsTheHMACOfLabelMacAndKey) {
  ASSERT_EQ(PairingProof::contextLabel.size(), 13u);
  // The pairing label must differ from each action's signature label, so that bytes made for one
  // purpose can't pass for the other.
  for (const auto action : ChangeSignature::allActions) {
    EXPECT_NE(PairingProof::contextLabel, ChangeSignature::contextLabel(action));
  }
  // Computed independently (Python's hmac module) over "VantryPair/v1", the UUID bytes and the
  // key bytes 04 01 02 .. 40: the phone must arrive at the same code.
  Bytes key = counting(65, 0);
  // The key now has the shape of an uncompressed point, 0x04 and 64 more bytes, but need not lie
  // on the curve: `make` only feeds the bytes to the HMAC.
  key[0] = 0x04;
  const auto proof = PairingProof::make(secret, mac, key);
  EXPECT_EQ(Bytes(proof.begin(), proof.end()),
            testing::fromHex("c898a3737ce336192db5f8e34df766c88d2be861e9b0c281727321df3d8afecc"));
}

TEST(PairingProof, VerifiesOnlyForTheSameSecretMacAndKey) {
  const testing::PhoneSigner phone;
  const auto& key = phone.publicKey();
  const auto proof = PairingProof::make(secret, mac, key);
  // Stops the test if the unaltered proof fails, because each check below would then pass without
  // showing anything.
  ASSERT_TRUE(PairingProof::verify(proof, secret, mac, key));

  for (std::size_t i = 0; i < proof.size(); ++i) {
    auto changed = proof;
    // One flipped bit per byte shows that the comparison covers the whole proof and does not stop
    // at a prefix.
    changed[i] ^= 0x80;
    EXPECT_FALSE(PairingProof::verify(changed, secret, mac, key)) << "proof byte " << i;
  }
  for (std::size_t i = 0; i < 32; ++i) {
    auto bytes = counting(32, 0);
    // The altered secret is still 32 bytes long, so `make` accepts it and the refusal comes from
    // the proof.
    bytes[i] ^= 0x01;
    EXPECT_FALSE(PairingProof::verify(proof, *PairingSecret::make(bytes), mac, key))
        << "secret byte " << i;
  }
  for (std::size_t i = 0; i < 16; ++i) {
    auto uuid = mac.uuid();
    uuid[i] ^= 0x01;
    EXPECT_FALSE(PairingProof::verify(proof, secret, MacID(uuid), key)) << "mac byte " << i;
  }
  for (std::size_t i = 0; i < key.size(); ++i) {
    auto changed = key;
    changed[i] ^= 0x01;
    EXPECT_FALSE(PairingProof::verify(proof, secret, mac, changed)) << "key byte " << i;
  }
  const Bytes whole(proof.begin(), proof.end());
  // The lengths are 31, 0 and 33. The first and last agree with the real proof in all the bytes
  // they share, so only the length can give them away.
  for (const auto& wrongLength : {Bytes(whole.begin(), whole.end() - 1), Bytes{}, [&] {
                                    auto longer = whole;
                                    longer.push_back(0);
                                    return longer;
                                  }()}) {
    EXPECT_FALSE(PairingProof::verify(wrongLength, secret, mac, key)) << wrongLength.size();
  }
}

// The HMAC-SHA256 vectors with 32-byte keys and whole 32-byte tags, the proof's shape.
TEST(PairingProof, HMACMatchesWycheproof) {
  std::optional<nlohmann::json> vectors;
  testing::loadWycheproofVectors("hmac_sha256_test.json", vectors);
  if (!vectors) {
    return;
  }
  int valid = 0;
  int invalid = 0;
  for (const auto& group : (*vectors)["testGroups"]) {
    // The sizes are in bits: 256 is 32 bytes. Groups with shorter tags must be skipped, since the
    // full 32-byte code would never equal a truncated tag.
    if (group["keySize"] != 256 || group["tagSize"] != 256) {
      continue;
    }
    for (const auto& test : group["tests"]) {
      const auto key = testing::fromHex(test["key"].get<std::string>());
      const auto message = testing::fromHex(test["msg"].get<std::string>());
      const auto tag = testing::fromHex(test["tag"].get<std::string>());
      const auto code = PairingProof::hmacSHA256(key, message);
      const bool matches = Bytes(code.begin(), code.end()) == tag;
      if (test["result"] == "valid") {
        ++valid;
        EXPECT_TRUE(matches) << "tcId " << test["tcId"] << ": " << test["comment"];
      } else {
        ++invalid;
        EXPECT_FALSE(matches) << "tcId " << test["tcId"] << ": " << test["comment"];
      }
    }
  }
  // If the filter above matched no group, the loop would check nothing, so both kinds of vector
  // must have been seen.
  EXPECT_GT(valid, 0);
  EXPECT_GT(invalid, 0);
  RecordProperty("valid", valid);
  RecordProperty("invalid", invalid);
}

// Each test gets its own phone key and a session still waiting for its code. `session` is
// initialized from `code`, so `code` must stay declared before it.
class PairingSessionTest : public ::testing::Test {
 protected:
  const testing::PhoneSigner phone;
  const PairingCode code{mac, secret, "Studio Mac"};
  PairingSession session = PairingSession::waiting(code);

  // Makes a correct proof for whatever key bytes it gets, even malformed ones, which lets a test
  // separate a bad key from a bad proof.
  Bytes proofFor(std::span<const std::uint8_t> key, const MacID& forMac = mac) const {
    const auto proof = PairingProof::make(secret, forMac, key);
    return Bytes(proof.begin(), proof.end());
  }
};

TEST_F(PairingSessionTest, AcceptsTheFirstValidRequestOnly) {
  const auto& key = phone.publicKey();
  EXPECT_EQ(session.judge(key, proofFor(key)), PairingSession::Verdict::paired);
  EXPECT_EQ(session, PairingSession::paired());
  // The same request that was just accepted is now refused, so a code pairs one phone and can't be
  // replayed.
  EXPECT_EQ(session.judge(key, proofFor(key)), PairingSession::Verdict::codeUsed);
  EXPECT_EQ(session, PairingSession::paired());
}

TEST_F(PairingSessionTest, RefusedRequestsLeaveTheCodeUsable) {
  using Verdict = PairingSession::Verdict;
  const auto& key = phone.publicKey();
  const Bytes shortKey(key.begin() + 1, key.end());  // 64 bytes, without the 0x04
  auto offCurve = key;
  // The last byte belongs to y. For a given x only y and its negative lie on the curve, so
  // changing the lowest bit of y moves the point off it while the length and the 0x04 stay right.
  offCurve.back() ^= 1;
  const auto proof = proofFor(key);
  // The first two rows reach the key check because their proofs are valid. The last row has both
  // faults and must report badProof, which fixes the order: proof first, then key.
  const struct {
    const char* what;
    Bytes key;
    Bytes proof;
    Verdict verdict;
  } rows[] = {
      {"valid proof over a 64-byte key", shortKey, proofFor(shortKey), Verdict::badKey},
      {"valid proof over a point off the curve", offCurve, proofFor(offCurve), Verdict::badKey},
      {"31-byte proof", key, Bytes(proof.begin(), proof.end() - 1), Verdict::badProof},
      {"proof for another Mac", key, proofFor(key, MacID(MacID::UUID{7})), Verdict::badProof},
      {"proof for another key", key, proofFor(testing::PhoneSigner().publicKey()),
       Verdict::badProof},
      {"wrong proof and malformed key", shortKey, proof, Verdict::badProof},
  };
  // All rows go to the same session, so the valid request at the end also shows that several
  // refusals in a row don't use up the code.
  for (const auto& row : rows) {
    EXPECT_EQ(session.judge(row.key, row.proof), row.verdict) << row.what;
    EXPECT_EQ(session, PairingSession::waiting(code)) << row.what;
  }
  EXPECT_EQ(session.judge(key, proof), Verdict::paired);
}

TEST(PairingSession, EqualWhenBothPairedOrWaitingWithEqualCodes) {
  const PairingCode code(mac, secret, "Mac");
  EXPECT_EQ(PairingSession::waiting(code), PairingSession::waiting(code));
  // The two codes differ in the name alone, so the name counts in the comparison.
  EXPECT_NE(PairingSession::waiting(code),
            PairingSession::waiting(PairingCode(mac, secret, "Other")));
  EXPECT_NE(PairingSession::waiting(code), PairingSession::paired());
  EXPECT_EQ(PairingSession::paired(), PairingSession::paired());
}

}  // namespace
}  // namespace vantry
