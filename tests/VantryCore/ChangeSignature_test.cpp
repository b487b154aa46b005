/*
 * Tests the signatures that authorise a change: the exact bytes signed, what a signature is bound
 * to, and which signatures and public keys are refused. Most tests sign with PhoneSigner and then
 * alter one input at a time, so a refusal can be traced to that input. Published Wycheproof
 * vectors and the openssl command serve as outside references, since a signer and verifier sharing
 * one mistake would agree with each other.
 */
#include "VantryCore/ChangeSignature.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tests/VantryCore/PhoneSigner.hpp"
#include "tests/VantryCore/Wycheproof.hpp"

namespace vantry {
namespace {

using ChangeSignature::Action;
using ChangeSignature::PublicKey;

// All sixteen bytes differ, so any change in their order shows up in a comparison.
const MacID textOrderMac(MacID::UUID{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc,
                                     0xba, 0x98, 0x76, 0x54, 0x32, 0x10});

// A challenge of 32 equal bytes; different fill values give different challenges.
Challenge challengeOf(std::uint8_t fill) { return *Challenge::make(Bytes(32, fill)); }

TEST(ChangeSignature, SignedBytesAreLabelMacAndChallenge) {
  const auto challenge = challengeOf(0xC5);
  const auto lock = ChangeSignature::signedBytes(Action::lock, textOrderMac, challenge);
  // A 13-byte label, the 16-byte UUID and the 32-byte challenge make 61. This is an assertion that
  // stops the test, because the iterators below rely on the length.
  ASSERT_EQ(lock.size(), 61u);
  EXPECT_EQ(ChangeSignature::contextLabel(Action::lock).size(), 13u);
  // Bytes 13 to 28 are the UUID in the order its text is read.
  EXPECT_EQ(Bytes(lock.begin() + 13, lock.begin() + 29),
            Bytes({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76,
                   0x54, 0x32, 0x10}));
  EXPECT_EQ(Bytes(lock.begin() + 29, lock.end()), Bytes(32, 0xC5));

  for (const auto action : {Action::unlock, Action::unpair}) {
    const auto bytes = ChangeSignature::signedBytes(action, textOrderMac, challenge);
    // These labels are two bytes longer, so the total is 15 + 16 + 32 = 63 and the UUID starts at
    // 15.
    EXPECT_EQ(bytes.size(), 63u);
    EXPECT_EQ(ChangeSignature::contextLabel(action).size(), 15u);
    EXPECT_EQ(Bytes(bytes.begin() + 15, bytes.begin() + 31),
              Bytes(lock.begin() + 13, lock.begin() + 29));
  }
  for (const auto action : ChangeSignature::allActions) {
    const auto label = ChangeSignature::contextLabel(action);
    const auto bytes = ChangeSignature::signedBytes(action, textOrderMac, challenge);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + label.size()), label);
    for (const char c : label) {
      EXPECT_TRUE(c > 0x20 && c < 0x7F) << "label " << label << " is not printable ASCII";
    }
  }
  // Both labels have the same length, so only their text keeps a signature for one action from
  // serving for the other.
  EXPECT_NE(ChangeSignature::contextLabel(Action::unlock),
            ChangeSignature::contextLabel(Action::unpair));
}

TEST(ChangeSignature, SignatureBindsActionMacAndChallenge) {
  const testing::PhoneSigner phone;
  const auto challenge = challengeOf(1);
  const MacID otherMac(MacID::UUID{9});
  for (const auto signed_ : ChangeSignature::allActions) {
    const auto signature =
        phone.sign(ChangeSignature::signedBytes(signed_, textOrderMac, challenge));
    // Tries every pair of signed and checked action; only the pairs where both are equal may
    // verify.
    for (const auto checked : ChangeSignature::allActions) {
      EXPECT_EQ(
          ChangeSignature::verify(signature, checked, phone.publicKey(), textOrderMac, challenge),
          checked == signed_)
          << to_string(signed_) << " signature checked as " << to_string(checked);
    }
    // From here the action is right and one other input is wrong at a time: the Mac, the
    // challenge, then the key.
    EXPECT_FALSE(
        ChangeSignature::verify(signature, signed_, phone.publicKey(), otherMac, challenge));
    EXPECT_FALSE(ChangeSignature::verify(signature, signed_, phone.publicKey(), textOrderMac,
                                         challengeOf(2)));
    EXPECT_FALSE(ChangeSignature::verify(signature, signed_, testing::PhoneSigner().publicKey(),
                                         textOrderMac, challenge));
  }
}

// r and s big-endian; the group order n and values around it.
Bytes scalar(std::string_view hex) { return testing::fromHex(hex); }
// ECDSA requires r and s to lie between 1 and n - 1, so n is the first value too large and n - 1
// the last one allowed.
const auto n = scalar("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
const auto nMinus1 = scalar("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550");

Bytes concatenated(const Bytes& a, const Bytes& b) {
  Bytes joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  return joined;
}

TEST(ChangeSignature, MalformedOrAlteredSignaturesGiveFalse) {
  const testing::PhoneSigner phone;
  const auto challenge = challengeOf(3);
  const auto message = ChangeSignature::signedBytes(Action::unlock, textOrderMac, challenge);
  const auto signature = phone.sign(message);
  // Shows that the unaltered signature is good, so each refusal below comes from the alteration.
  ASSERT_TRUE(ChangeSignature::verify(signature, Action::unlock, phone.publicKey(), textOrderMac,
                                      challenge));

  // The raw form is r followed by s, 32 bytes each.
  const Bytes r(signature.begin(), signature.begin() + 32);
  const Bytes s(signature.begin() + 32, signature.end());
  auto lastByteChanged = signature;
  lastByteChanged.back() ^= 0x01;
  // The same signature in DER: SEQUENCE { INTEGER r, INTEGER s }, each minimal and positive.
  const auto integer = [](Bytes value) {
    // A leading zero goes only if the next byte's top bit is clear: 00 7F becomes 7F, while 00 80
    // stays, since a bare 80 would read as negative.
    while (value.size() > 1 && value[0] == 0 && !(value[1] & 0x80)) {
      value.erase(value.begin());
    }
    // A 32-byte value starting with 0x9A gets a zero in front and becomes 33 bytes long.
    if (value[0] & 0x80) {
      value.insert(value.begin(), 0x00);
    }
    return concatenated(Bytes{0x02, static_cast<std::uint8_t>(value.size())}, value);
  };
  // Each integer takes at most 2 + 33 bytes, so the body has at most 70 and its length fits DER's
  // one-byte form.
  const auto body = concatenated(integer(r), integer(s));
  const auto der = concatenated(Bytes{0x30, static_cast<std::uint8_t>(body.size())}, body);
  // Converting back proves that the DER is well formed, so its row tests only that this form is
  // refused.
  ASSERT_EQ(testing::rawSignature(der), signature);

  // The rows with 0 and n fall outside the allowed range. The one with n - 1 is inside it, so it
  // has to fail in the verification itself and not in a range check.
  const struct {
    const char* what;
    Bytes signature;
  } rows[] = {
      {"last byte changed", lastByteChanged},
      {"63 bytes", Bytes(signature.begin(), signature.end() - 1)},
      {"65 bytes", concatenated(signature, Bytes{0})},
      {"empty", {}},
      {"DER form", der},
      {"r = 0", concatenated(Bytes(32, 0), s)},
      {"s = 0", concatenated(r, Bytes(32, 0))},
      {"r = n", concatenated(n, s)},
      {"s = n", concatenated(r, n)},
      {"r = n - 1 with s unrelated", concatenated(nMinus1, s)},
      {"all ones", Bytes(64, 0xFF)},
  };
  for (const auto& row : rows) {
    EXPECT_FALSE(ChangeSignature::verify(row.signature, Action::unlock, phone.publicKey(),
                                         textOrderMac, challenge))
        << row.what;
  }
}

TEST(ChangeSignature, OnlyUncompressedPointsOnTheCurveArePublicKeys) {
  const testing::PhoneSigner phone;
  const auto& key = phone.publicKey();
  ASSERT_TRUE(ChangeSignature::isPublicKey(key));
  EXPECT_TRUE(PublicKey::make(key));

  auto offCurve = key;
  // Changes the lowest bit of y and leaves the prefix, x and the length as they were.
  offCurve.back() ^= 0x01;
  auto hybrid = key;
  // A hybrid point has prefix 6 or 7 by the parity of y; if y ends in 0x3B, the prefix is 0x07.
  // The encoding is thus consistent and must be refused for its form.
  hybrid[0] = static_cast<std::uint8_t>(0x06 | (key.back() & 1));
  Bytes compressed(key.begin(), key.begin() + 33);
  // The prefix 2 or 3 again follows the parity of y, so these 33 bytes are a correct compressed
  // form of the same key.
  compressed[0] = static_cast<std::uint8_t>(0x02 | (key.back() & 1));
  auto yIsP = key;  // the coordinate p itself is out of the field
  // The prime of the P-256 field; coordinates must be smaller than it.
  const auto p =
      testing::fromHex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
  // After the prefix and the 32 bytes of x, y starts at byte 33.
  std::copy(p.begin(), p.end(), yIsP.begin() + 33);

  const struct {
    const char* what;
    Bytes bytes;
  } rows[] = {
      {"64 bytes without the prefix", Bytes(key.begin() + 1, key.end())},
      {"33-byte compressed", compressed},
      {"65 bytes, hybrid prefix", hybrid},
      {"65 bytes, off the curve", offCurve},
      {"65 bytes, coordinate p", yIsP},
      {"65 zero bytes after 0x04", concatenated(Bytes{0x04}, Bytes(64, 0))},
      {"point at infinity", Bytes{0x00}},
      {"66 bytes", concatenated(key, Bytes{0})},
      {"empty", {}},
  };
  for (const auto& row : rows) {
    // The byte check and the parser must agree on every row.
    EXPECT_FALSE(ChangeSignature::isPublicKey(row.bytes)) << row.what;
    EXPECT_FALSE(PublicKey::make(row.bytes)) << row.what;
    // A key that does not parse makes verify give false, with a signature that is otherwise good.
    const auto challenge = challengeOf(4);
    const auto signature =
        phone.sign(ChangeSignature::signedBytes(Action::lock, textOrderMac, challenge));
    EXPECT_FALSE(
        ChangeSignature::verify(signature, Action::lock, row.bytes, textOrderMac, challenge))
        << row.what;
  }
}

TEST(ChangeSignature, ParsedKeyAgreesWithByteBasedVerify) {
  const testing::PhoneSigner phone;
  const auto key = PublicKey::make(phone.publicKey());
  ASSERT_TRUE(key);
  // The checks below use the copy, so a copied key has to work like the parsed one.
  const auto copy = *key;
  const auto challenge = challengeOf(5);
  const auto signature =
      phone.sign(ChangeSignature::signedBytes(Action::unpair, textOrderMac, challenge));
  EXPECT_TRUE(copy.verify(signature, Action::unpair, textOrderMac, challenge));
  EXPECT_FALSE(copy.verify(signature, Action::unlock, textOrderMac, challenge));
  EXPECT_FALSE(copy.verify(Bytes(signature.begin(), signature.end() - 1), Action::unpair,
                           textOrderMac, challenge));
}

// Every ECDSA P-256 / SHA-256 vector with a raw signature: "valid" ones verify and "invalid"
// ones do not. "acceptable" ones (the file has none) may go either way, so only run them.
TEST(ChangeSignature, WycheproofVectors) {
  std::optional<nlohmann::json> vectors;
  testing::loadWycheproofVectors("ecdsa_secp256r1_sha256_p1363_test.json", vectors);
  // Without vectors there is nothing to run, and the dereferences below need a value.
  if (!vectors) {
    return;
  }
  int valid = 0;
  int invalid = 0;
  int acceptable = 0;
  for (const auto& group : (*vectors)["testGroups"]) {
    const auto keyBytes = testing::fromHex(group["publicKey"]["uncompressed"].get<std::string>());
    // A fatal assertion, because the parsed key is dereferenced for each test of the group.
    ASSERT_TRUE(ChangeSignature::isPublicKey(keyBytes));
    const auto key = PublicKey::make(keyBytes);
    for (const auto& test : group["tests"]) {
      const auto message = testing::fromHex(test["msg"].get<std::string>());
      const auto signature = testing::fromHex(test["sig"].get<std::string>());
      const auto result = test["result"].get<std::string>();
      // The vectors sign arbitrary messages, so this calls the check on raw message bytes, without
      // label, Mac or challenge.
      const bool verified = key->verifiesMessage(signature, message);
      if (result == "valid") {
        ++valid;
        EXPECT_TRUE(verified) << "tcId " << test["tcId"] << ": " << test["comment"];
      } else if (result == "invalid") {
        ++invalid;
        EXPECT_FALSE(verified) << "tcId " << test["tcId"] << ": " << test["comment"];
      } else {
        ++acceptable;
      }
    }
  }
  // Comparing with the count stated in the file shows that no test was passed over.
  EXPECT_EQ(valid + invalid + acceptable, (*vectors)["numberOfTests"].get<int>());
  // An empty file would satisfy the sum above, so both kinds must have occurred.
  EXPECT_GT(valid, 0);
  EXPECT_GT(invalid, 0);
  // Puts the counts into the test report.
  RecordProperty("valid", valid);
  RecordProperty("invalid", invalid);
  RecordProperty("acceptable", acceptable);
}

// The public points of the ECDH vectors include points off the curve and compressed points.
TEST(ChangeSignature, WycheproofPublicPoints) {
  std::optional<nlohmann::json> vectors;
  testing::loadWycheproofVectors("ecdh_secp256r1_ecpoint_test.json", vectors);
  if (!vectors) {
    return;
  }
  int accepted = 0;
  int refused = 0;
  for (const auto& group : (*vectors)["testGroups"]) {
    for (const auto& test : group["tests"]) {
      const auto point = testing::fromHex(test["public"].get<std::string>());
      const bool uncompressed = point.size() == 65 && point[0] == 0x04;
      // A valid point counts only in the uncompressed form; "acceptable" here is a compressed one.
      const bool expected = uncompressed && test["result"] != "invalid";
      EXPECT_EQ(ChangeSignature::isPublicKey(point), expected)
          << "tcId " << test["tcId"] << ": " << test["comment"];
      (expected ? accepted : refused) += 1;
    }
  }
  EXPECT_GT(accepted, 0);
  EXPECT_GE(refused, 16);  // the 16 points off the curve
}

// Signatures from a second, independent signer: the openssl command line, run live.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    // mkdtemp writes the final name into this string, so it has to be a modifiable copy.
    auto pattern = (std::filesystem::temp_directory_path() / "vantry-signer-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
  }
  // Also runs when a fatal assertion leaves the test early, so the private key file does not stay
  // behind.
  ~TemporaryDirectory() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A file that cannot be opened gives empty bytes, which the callers' next assertions catch.
Bytes readFile(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(stream), {});
}

// The command goes through the shell, and only exit status 0 counts as success.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

TEST(ChangeSignature, VerifiesSignaturesOfTheOpenSSLCommandLine) {
  if (!run("command -v openssl > /dev/null 2>&1")) {
    GTEST_SKIP() << "the openssl command is not on PATH";
  }
  const TemporaryDirectory directory;
  // The quotes keep a temporary path with spaces together as one shell word.
  const auto at = [&](const char* name) { return "'" + (directory.path() / name).string() + "'"; };
  // Appending gathers the error output of the commands in one file, which goes away with the
  // directory.
  const auto log = " 2>> " + at("log");
  ASSERT_TRUE(run("openssl ecparam -name prime256v1 -genkey -noout -out " + at("key.pem") + log));
  ASSERT_TRUE(run("openssl ec -in " + at("key.pem") + " -pubout -outform DER -out " +
                  at("public.der") + log));
  // The DER SubjectPublicKeyInfo of a P-256 key ends with the 65-byte uncompressed point.
  const auto info = readFile(directory.path() / "public.der");
  // For P-256 this structure has 26 bytes of header before the 65-byte point; another size would
  // mean that the slice below is not the key.
  ASSERT_EQ(info.size(), 91u);
  const Bytes publicKey(info.end() - 65, info.end());
  ASSERT_TRUE(ChangeSignature::isPublicKey(publicKey));

  const MacID mac(MacID::UUID{0xA5, 0x01, 0x02});
  for (const auto action : ChangeSignature::allActions) {
    const auto challenge = Challenge::random();
    const auto message = ChangeSignature::signedBytes(action, mac, challenge);
    // The temporary stream is destroyed at the end of this statement, so the message is fully on
    // disk before openssl reads it.
    std::ofstream(directory.path() / "message", std::ios::binary)
        .write(reinterpret_cast<const char*>(message.data()),
               static_cast<std::streamsize>(message.size()));
    // The command hashes the file with SHA-256 itself, so it is given the signed bytes and not a
    // digest.
    ASSERT_TRUE(run("openssl dgst -sha256 -sign " + at("key.pem") + " -out " + at("signature.der") +
                    " " + at("message") + log));
    // openssl writes DER, while verify takes only the raw 64-byte form.
    const auto signature = testing::rawSignature(readFile(directory.path() / "signature.der"));
    ASSERT_TRUE(signature);
    EXPECT_TRUE(ChangeSignature::verify(*signature, action, publicKey, mac, challenge))
        << to_string(action);
    // Picks an action that differs from the signed one: unlock for lock, and lock for the others.
    const auto other = action == Action::lock ? Action::unlock : Action::lock;
    EXPECT_FALSE(ChangeSignature::verify(*signature, other, publicKey, mac, challenge));
  }
}

}  // namespace
}  // namespace vantry
