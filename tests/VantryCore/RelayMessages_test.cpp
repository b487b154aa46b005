/*
 * Checks the JSON messages exchanged between Mac, relay and phone: each type is built from fixed
 * bytes, encoded, and decoded again from text, binary frames and JSON values. Decoding returns
 * either the value or a DecodingError with a kind, the key at fault and a message, and the tests
 * compare all three because the order in which keys are read decides which fault is reported.
 * Other tests pin the exact wire form, the limit on nesting and the handling of unknown or
 * repeated keys. The last one runs each decoder over a public collection of valid and broken JSON
 * files.
 */
#include "VantryCore/RelayMessages.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <numeric>

#include "VantryCore/Base64URL.hpp"
#include "VantryCore/JSONText.hpp"

namespace vantry {
namespace {

using nlohmann::json;
using Kind = DecodingError::Kind;

// Fills an array with consecutive values, so reordered or shifted bytes show up in a comparison.
template <std::size_t length>
std::array<std::uint8_t, length> filled(std::uint8_t first) {
  std::array<std::uint8_t, length> bytes;
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

const Challenge c1 = *Challenge::make(Bytes(32, 0x11));
const Challenge c2 = *Challenge::make(Bytes(32, 0xEE));
const SignatureBytes signature = filled<64>(1);
// The bytes run from 100 to 164, so the first is not 0x04 and this is no real point. Messages
// carrying it still have to decode: at this level a key is checked for its length, not its
// content.
const PublicKeyBytes publicKey = filled<65>(100);
// The values run from 200 to 231 and so fit in a byte without wrapping.
const ProofBytes proof = filled<32>(200);

const std::string sigText = Base64URL::encode(signature);
const std::string keyText = Base64URL::encode(publicKey);
const std::string proofText = Base64URL::encode(proof);

template <class T>
DecodingError errorOf(const Decoded<T>& decoded) {
  // The expectation only records a failure and goes on, so the return below checks again:
  // `std::get` would throw on a decoded value. The default error then makes the caller's
  // comparison fail too in most cases.
  EXPECT_TRUE(std::holds_alternative<DecodingError>(decoded));
  return std::holds_alternative<DecodingError>(decoded) ? std::get<DecodingError>(decoded)
                                                        : DecodingError{};
}

// Encoding and then decoding, from the text and from the JSON value, gives the value back.
template <class T>
void expectRoundTrip(const T& value) {
  const std::string text = value.encoded();
  // Ties the two output forms together: the text must parse to the same JSON value that `toJSON`
  // builds.
  EXPECT_EQ(json::parse(text), value.toJSON());
  const auto decoded = T::fromEncoded(text);
  // A failed assertion leaves only this helper, and the calling test goes on with its next value.
  // It also keeps the `std::get` below from throwing.
  ASSERT_TRUE(std::holds_alternative<T>(decoded))
      << text << ": " << std::get<DecodingError>(decoded).description();
  EXPECT_EQ(std::get<T>(decoded), value) << text;
  EXPECT_EQ(std::get<T>(T::fromJSON(value.toJSON())), value) << text;
}

TEST(RelayMessages, EveryCaseRoundTrips) {
  // The list has each message kind with each of its verdicts, and an unlocked state both with and
  // without a lock challenge. A new kind or verdict has to be added by hand to be covered.
  for (const auto& message : {
           MacMessage::state(Announcement::locked(c1)),
           MacMessage::state(Announcement::unlocked(c2)),
           MacMessage::state(Announcement::unlocked(std::nullopt)),
           MacMessage::unlockResult(c1, signature, UnlockVerdict::unlocked),
           MacMessage::unlockResult(c1, signature, UnlockVerdict::refused),
           MacMessage::lockResult(c2, signature, LockVerdict::locked),
           MacMessage::lockResult(c2, signature, LockVerdict::refused),
           MacMessage::pairResult(publicKey, PairVerdict::paired),
           MacMessage::pairResult(publicKey, PairVerdict::refused),
           MacMessage::unpairResult(c1, signature, UnpairVerdict::unpaired),
           MacMessage::unpairResult(c1, signature, UnpairVerdict::refused),
       }) {
    expectRoundTrip(message);
  }
  for (const auto& message :
       {RelayMessage::unlock(c1, signature), RelayMessage::lock(c2, signature),
        RelayMessage::pair(publicKey, proof), RelayMessage::unpair(c1, signature)}) {
    expectRoundTrip(message);
  }
  expectRoundTrip(ChallengeResponse{Announcement::locked(c1), true});
  expectRoundTrip(ChallengeResponse{Announcement::unlocked(std::nullopt), false});
  expectRoundTrip(ChallengeResponse{Announcement::unlocked(c2), true});
  expectRoundTrip(ChangeRequest{c1, signature});
  expectRoundTrip(PairRequest{publicKey, proof});
}

TEST(RelayMessages, WireFormIsExact) {
  // Compared as text to pin what a JSON comparison can't show: no spaces and keys in alphabetical
  // order, which is how nlohmann's default object type stores them. A missing challenge is written
  // as null and not left out.
  EXPECT_EQ(MacMessage::state(Announcement::unlocked(std::nullopt)).encoded(),
            R"({"challenge":null,"lockChallenge":null,"type":"state"})");
  // A locked Mac fills "challenge" and an unlocked one fills "lockChallenge"; the other key is
  // null.
  EXPECT_EQ(MacMessage::state(Announcement::locked(c1)).toJSON(),
            (json{{"type", "state"}, {"challenge", c1.base64URL()}, {"lockChallenge", nullptr}}));
  EXPECT_EQ(MacMessage::state(Announcement::unlocked(c2)).toJSON(),
            (json{{"type", "state"}, {"challenge", nullptr}, {"lockChallenge", c2.base64URL()}}));
  EXPECT_EQ(MacMessage::pairResult(publicKey, PairVerdict::paired).toJSON(),
            (json{{"type", "pairResult"}, {"publicKey", keyText}, {"result", "paired"}}));
  EXPECT_EQ(MacMessage::unpairResult(c1, signature, UnpairVerdict::refused).toJSON(),
            (json{{"type", "unpairResult"},
                  {"challenge", c1.base64URL()},
                  {"signature", sigText},
                  {"result", "refused"}}));
  EXPECT_EQ(RelayMessage::pair(publicKey, proof).toJSON(),
            (json{{"type", "pair"}, {"publicKey", keyText}, {"proof", proofText}}));
  EXPECT_EQ((ChallengeResponse{Announcement::locked(c1), true}.toJSON()),
            (json{{"challenge", c1.base64URL()}, {"lockChallenge", nullptr}, {"macOnline", true}}));
  EXPECT_EQ((ChangeRequest{c1, signature}.toJSON()),
            (json{{"challenge", c1.base64URL()}, {"signature", sigText}}));
  EXPECT_EQ((PairRequest{publicKey, proof}.toJSON()),
            (json{{"publicKey", keyText}, {"proof", proofText}}));
  // Unpadded base64url needs the bit count divided by 6, rounded up: 64 bytes give 512 / 6, so 86
  // characters, 65 give 87 and 32 give 43.
  EXPECT_EQ(sigText.size(), 86u);
  EXPECT_EQ(keyText.size(), 87u);
  EXPECT_EQ(proofText.size(), 43u);
}

TEST(RelayMessages, ReadsAnnouncementsByTheirTwoChallenges) {
  // Adds the type so that each case below lists only the challenge keys it is about.
  const auto state = [](json fields) {
    fields["type"] = "state";
    return MacMessage::fromJSON(fields);
  };
  // "lockChallenge" may be absent, which reads the same as null, although the encoder writes it
  // each time.
  EXPECT_EQ(std::get<MacMessage>(state(json{{"challenge", c1.base64URL()}})),
            MacMessage::state(Announcement::locked(c1)));
  EXPECT_EQ(std::get<MacMessage>(state(json{{"challenge", nullptr}})),
            MacMessage::state(Announcement::unlocked(std::nullopt)));
  const json unlockedWithLockChallenge{{"challenge", nullptr}, {"lockChallenge", c2.base64URL()}};
  EXPECT_EQ(std::get<MacMessage>(state(unlockedWithLockChallenge)),
            MacMessage::state(Announcement::unlocked(c2)));
  // "challenge" has to be present, even as null. Without it the state is refused, although the
  // lock challenge alone would point to an unlocked Mac.
  EXPECT_EQ(errorOf(state({{"lockChallenge", c2.base64URL()}})),
            (DecodingError{Kind::keyNotFound, "challenge", ""}));

  // Each challenge is valid by itself, so the fault lies in the combination and is reported under
  // the second key.
  const DecodingError both{Kind::dataCorrupted, "lockChallenge", "a state with both challenges"};
  EXPECT_EQ(errorOf(state({{"challenge", c1.base64URL()}, {"lockChallenge", c2.base64URL()}})),
            both);
  // The announcement is read before "macOnline".
  EXPECT_EQ(errorOf(ChallengeResponse::fromJSON(
                {{"challenge", c1.base64URL()}, {"lockChallenge", c2.base64URL()}})),
            both);
  // Here the announcement is valid, so decoding gets as far as the missing "macOnline".
  EXPECT_EQ(errorOf(ChallengeResponse::fromJSON({{"challenge", nullptr}})),
            (DecodingError{Kind::keyNotFound, "macOnline", ""}));
}

TEST(RelayMessages, DecodingNamesTheKeyAndTheFault) {
  // Starts from a valid message and overwrites or adds the given fields, so whatever error comes
  // back is due to those fields. `pair` below does the same.
  const auto unlock = [](json fields) {
    json message = {{"type", "unlock"}, {"challenge", c1.base64URL()}, {"signature", sigText}};
    message.update(fields);
    return message.dump();
  };
  const auto pair = [](json fields) {
    json message = {{"type", "pair"}, {"publicKey", keyText}, {"proof", proofText}};
    message.update(fields);
    return message.dump();
  };
  const std::string challengeFault = "not a 32-byte base64url value";
  struct Row {
    std::string text;
    DecodingError error;
  };
  // A value of the wrong JSON type is a typeMismatch, while a string with the wrong content is
  // dataCorrupted: "AAAA" is good base64url but holds 3 bytes, not 32. Padding is refused even
  // where the bytes would be right. The type is judged before the other keys, so "reset" is
  // reported and not the number in "challenge". Faults of the text as a whole have an empty key,
  // and anything after the closing brace spoils the text, even behind a NUL.
  const std::vector<Row> rows{
      {unlock({{"signature", Base64URL::encode(Bytes(63, 1))}}),
       {Kind::dataCorrupted, "signature", "not 64 bytes of base64url"}},
      {unlock({{"signature", Base64URL::encode(Bytes(65, 1))}}),
       {Kind::dataCorrupted, "signature", "not 64 bytes of base64url"}},
      {unlock({{"signature", sigText + "=="}}),
       {Kind::dataCorrupted, "signature", "not 64 bytes of base64url"}},
      {unlock({{"signature", 64}}), {Kind::typeMismatch, "signature", "expected a string"}},
      {pair({{"proof", proofText + "="}}),
       {Kind::dataCorrupted, "proof", "not 32 bytes of base64url"}},
      {pair({{"publicKey", Base64URL::encode(Bytes(64, 4))}}),
       {Kind::dataCorrupted, "publicKey", "not 65 bytes of base64url"}},
      {pair({{"publicKey", nullptr}}), {Kind::typeMismatch, "publicKey", "expected a string"}},
      {unlock({{"challenge", c1.base64URL() + "="}}),
       {Kind::dataCorrupted, "challenge", challengeFault}},
      {unlock({{"challenge", "AAAA"}}), {Kind::dataCorrupted, "challenge", challengeFault}},
      {unlock({{"challenge", nullptr}}), {Kind::typeMismatch, "challenge", "expected a string"}},
      // The first fault in the order of the keys ends decoding.
      {unlock({{"challenge", "AAAA"}, {"signature", 1}}),
       {Kind::dataCorrupted, "challenge", challengeFault}},
      {unlock({{"type", "reset"}, {"challenge", 1}}),
       {Kind::dataCorrupted, "type", R"(not one of "unlock", "lock", "pair", "unpair")"}},
      {unlock({{"type", "unlockResult"}}),
       {Kind::dataCorrupted, "type", R"(not one of "unlock", "lock", "pair", "unpair")"}},
      {unlock({{"type", "Unlock"}}),
       {Kind::dataCorrupted, "type", R"(not one of "unlock", "lock", "pair", "unpair")"}},
      {unlock({{"type", 1}}), {Kind::typeMismatch, "type", "expected a string"}},
      {R"({"challenge":"x"})", {Kind::keyNotFound, "type", ""}},
      {json{{"type", "lock"}, {"challenge", c1.base64URL()}}.dump(),
       {Kind::keyNotFound, "signature", ""}},
      {"[]", {Kind::typeMismatch, "", "expected an object"}},
      {R"("unlock")", {Kind::typeMismatch, "", "expected an object"}},
      {"", {Kind::dataCorrupted, "", "not valid JSON"}},
      {"ping", {Kind::dataCorrupted, "", "not valid JSON"}},
      {unlock(json::object()) + "}", {Kind::dataCorrupted, "", "not valid JSON"}},
      {unlock(json::object()) + std::string(1, '\0') + "x",
       {Kind::dataCorrupted, "", "not valid JSON"}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(errorOf(RelayMessage::fromEncoded(row.text)), row.error) << row.text;
  }

  // Carries the fields of all result kinds at once, so the same helper serves each type and the
  // verdict is the only thing that can be wrong.
  const auto result = [](std::string type, std::string verdict) {
    return json{{"type", type},
                {"challenge", c1.base64URL()},
                {"signature", sigText},
                {"publicKey", keyText},
                {"result", verdict}}
        .dump();
  };
  // "locked" is a verdict of another kind, lockResult. Verdicts are checked against the list for
  // the message's own type.
  EXPECT_EQ(errorOf(MacMessage::fromEncoded(result("unlockResult", "locked"))),
            (DecodingError{Kind::dataCorrupted, "result", R"(not one of "unlocked", "refused")"}));
  EXPECT_EQ(errorOf(MacMessage::fromEncoded(result("pairResult", "unpaired"))),
            (DecodingError{Kind::dataCorrupted, "result", R"(not one of "paired", "refused")"}));
  // "unlock" is a type the relay sends, so the decoder for the Mac's messages must not know it.
  EXPECT_EQ(errorOf(MacMessage::fromEncoded(result("unlock", "unlocked"))).key, "type");
  EXPECT_EQ(errorOf(ChallengeResponse::fromJSON({{"challenge", nullptr}, {"macOnline", 1}})),
            (DecodingError{Kind::typeMismatch, "macOnline", "expected a boolean"}));
  // In a challenge response null is allowed, so the message says "a string or null", unlike the
  // plain "expected a string" of an unlock.
  EXPECT_EQ(errorOf(ChallengeResponse::fromJSON({{"challenge", 5}, {"macOnline", true}})),
            (DecodingError{Kind::typeMismatch, "challenge", "expected a string or null"}));
  EXPECT_EQ(errorOf(ChangeRequest::fromJSON({{"signature", sigText}})),
            (DecodingError{Kind::keyNotFound, "challenge", ""}));
  // "AA" decodes to a single byte, so the length check refuses it.
  EXPECT_EQ(errorOf(PairRequest::fromJSON({{"publicKey", keyText}, {"proof", "AA"}})),
            (DecodingError{Kind::dataCorrupted, "proof", "not 32 bytes of base64url"}));
}

TEST(RelayMessages, IgnoresUnknownKeysAndAcceptsBinaryFrames) {
  const auto expected = RelayMessage::unlock(c1, signature);
  json message = expected.toJSON();
  message["relayTime"] = 1234.5;
  message["proof"] = "not even base64";  // listed for other kinds, not for an unlock
  // 31 arrays inside the message object make 32 levels, the deepest nesting still accepted, so the
  // unknown key is ignored and not refused for its depth.
  message["nested"] = json::parse(std::string(31, '[') + std::string(31, ']'));
  EXPECT_EQ(std::get<RelayMessage>(RelayMessage::fromEncoded(message.dump())), expected);

  const std::string text = expected.encoded();
  // The same text as raw bytes takes the binary way into the decoder and must give an equal
  // message.
  const Bytes frame(text.begin(), text.end());
  EXPECT_EQ(std::get<RelayMessage>(RelayMessage::fromEncoded(frame)), expected);
  // The last of duplicate keys wins, as in the parser.
  EXPECT_EQ(std::get<RelayMessage>(
                RelayMessage::fromEncoded(R"({"type":"pair","type":"unlock","challenge":")" +
                                          c1.base64URL() + R"(","signature":")" + sigText + "\"}")),
            expected);
}

TEST(RelayMessages, RefusesNestingBeyondTheLimit) {
  // The outer object counts as the first level, so `depth - 1` brackets are added: 32 levels are
  // the object and 31 arrays.
  const auto nested = [](int depth) {
    return R"({"type":"lock","challenge":")" + c1.base64URL() + R"(","signature":")" + sigText +
           R"(","extra":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(std::holds_alternative<RelayMessage>(RelayMessage::fromEncoded(nested(32))));
  EXPECT_EQ(errorOf(RelayMessage::fromEncoded(nested(33))),
            (DecodingError{Kind::dataCorrupted, "", "nested deeper than 32 levels"}));
  // This text is also invalid JSON, as no bracket is closed. The depth error must come first,
  // which shows that decoding gives up at the limit and does not work through all 100000 brackets.
  EXPECT_EQ(errorOf(RelayMessage::fromEncoded(std::string(100000, '['))).message,
            "nested deeper than 32 levels");
}

// JSONTestSuite's parsing files: y_ must parse, n_ must not, i_ may go either way.
TEST(RelayMessages, SurvivesTheJSONTestSuite) {
  const std::filesystem::path folder =
      std::filesystem::path(VANTRY_SHARED_DATA) / "json-test-suite" / "test_parsing";
  // The collection is external data, so its absence skips the test and does not fail it.
  if (!std::filesystem::is_directory(folder)) {
    GTEST_SKIP() << "JSONTestSuite not found at " << folder << " (set VANTRY_SHARED_DATA)";
  }
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    // Binary mode keeps each file's bytes as they are, including invalid UTF-8 and line endings.
    std::ifstream stream(entry.path(), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(stream), {}};
    // Each decoder sees each file. Broken input has to come back as an error value, since an
    // exception would end the test as a failure.
    const std::vector<bool> decoded{
        std::holds_alternative<RelayMessage>(RelayMessage::fromEncoded(text)),
        std::holds_alternative<MacMessage>(MacMessage::fromEncoded(text)),
        std::holds_alternative<ChallengeResponse>(ChallengeResponse::fromEncoded(text)),
        std::holds_alternative<ChangeRequest>(ChangeRequest::fromEncoded(text)),
        std::holds_alternative<PairRequest>(PairRequest::fromEncoded(text)),
    };
    // None of them is a message of ours, so none decodes.
    EXPECT_EQ(std::count(decoded.begin(), decoded.end(), true), 0) << name;
    // Parsing is checked separately because the decoders refuse valid files too, so their result
    // can't tell bad syntax from a wrong shape. Files that start with i_ have no expectation here,
    // but they still went through the decoders above.
    const bool parsed = std::holds_alternative<json>(parseJSONText(text));
    if (name.starts_with("n_")) {
      EXPECT_FALSE(parsed) << name;
    } else if (name.starts_with("y_")) {
      EXPECT_TRUE(parsed) << name;
    }
    ++files;
  }
  // Guards against an empty or incomplete folder, where the loop would pass with little or nothing
  // checked.
  EXPECT_GT(files, 300);
}

}  // namespace
}  // namespace vantry
