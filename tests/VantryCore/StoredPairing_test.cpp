#include "VantryCore/StoredPairing.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <numeric>
#include <string>

namespace vantry {
namespace {

using nlohmann::json;

const MacID mac(MacID::UUID{0x6f, 0x1c, 0x2b, 0xa0, 0x93, 0x4e, 0x4d, 0x11, 0xb2, 0x7e, 0x0c, 0x55,
                            0xd9, 0x8a, 0x3f, 0xe1});

TagSecret exampleSecret() {
  Bytes bytes(32);
  std::iota(bytes.begin(), bytes.end(), 200);  // standard base64 of these holds "/" and "+"
  return *TagSecret::make(bytes);
}

// 0xFB 0xFF is "+/8=" in standard base64 and "-_8" in base64url.
Pairing examplePairing(Pairing::SigningKey key = Pairing::SigningKey::software(Bytes{0xFB, 0xFF})) {
  return Pairing(exampleSecret(), mac, "Anna's Mac/mini", std::move(key));
}

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The example's document after a change, written the plain way.
Bytes changed(const std::function<void(json&)>& change) {
  json document = json::parse(text(examplePairing().encoded()));
  change(document);
  return bytes(document.dump());
}

TEST(StoredPairing, WritesTheExactStorageDocument) {
  EXPECT_EQ(text(examplePairing().encoded()),
            R"({"keyKind":"software","mac":"6F1C2BA0-934E-4D11-B27E-0C55D98A3FE1",)"
            R"("macName":"Anna's Mac\/mini",)"
            R"("secret":"yMnKy8zNzs\/Q0dLT1NXW19jZ2tvc3d7f4OHi4+Tl5uc=",)"
            R"("signingKey":"+\/8=","version":2})");
  const auto enclave = examplePairing(Pairing::SigningKey::secureEnclave(Bytes{1}));
  EXPECT_EQ(json::parse(text(enclave.encoded()))["keyKind"], "secureEnclave");
}

TEST(StoredPairing, ReadsBackWhatItWrites) {
  const std::vector<Pairing> pairings{
      examplePairing(),
      examplePairing(Pairing::SigningKey::secureEnclave(Bytes(97, 0x3E))),
      examplePairing(Pairing::SigningKey::software({})),
      Pairing(TagSecret::random(), mac, std::string("\0\n\"\\ \xC3\xA9 \xF0\x9F\x94\x91", 12),
              Pairing::SigningKey::software(Bytes(32, 0xFF))),
  };
  for (const auto& pairing : pairings) {
    EXPECT_EQ(Pairing::fromEncoded(pairing.encoded()), pairing) << text(pairing.encoded());
  }
}

TEST(StoredPairing, KeepsAnInvalidUTF8NameAsReplacementCharacters) {
  const Pairing pairing(exampleSecret(), mac, "Mac\xFF\xC3", Pairing::SigningKey::software({}));
  EXPECT_EQ(pairing.macName(), "Mac\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(Pairing::fromEncoded(pairing.encoded()), pairing);
}

TEST(StoredPairing, ReadsLenientlyWhereTheFormatAllows) {
  // Either case of the Mac's text, any key order and unknown keys.
  EXPECT_EQ(Pairing::fromEncoded(changed([](json& d) { d["mac"] = mac.lowercased(); })),
            examplePairing());
  EXPECT_EQ(Pairing::fromEncoded(
                changed([](json& d) { d["mac"] = "6f1C2BA0-934e-4D11-B27E-0C55D98A3FE1"; })),
            examplePairing());
  EXPECT_EQ(Pairing::fromEncoded(changed([](json& d) {
              d["note"] = {{"nested", true}};
            })),
            examplePairing());
  const std::string reordered =
      R"({"version":2,"signingKey":"+/8=","secret":"yMnKy8zNzs/Q0dLT1NXW19jZ2tvc3d7f4OHi4+Tl5uc=",)"
      R"("macName":"Anna's Mac/mini","mac":"6F1C2BA0-934E-4D11-B27E-0C55D98A3FE1",)"
      R"("keyKind":"software"})";
  EXPECT_EQ(Pairing::fromEncoded(bytes(reordered)), examplePairing());
}

TEST(StoredPairing, RejectsEveryUnreadableDocument) {
  const std::string secret31 = "yMnKy8zNzs/Q0dLT1NXW19jZ2tvc3d7f4OHi4+Tl5g==";
  const std::vector<std::pair<std::string, std::function<void(json&)>>> changes{
      {"version 1", [](json& d) { d["version"] = 1; }},
      {"version 3", [](json& d) { d["version"] = 3; }},
      {"version as text", [](json& d) { d["version"] = "2"; }},
      {"version as 2.0", [](json& d) { d["version"] = 2.0; }},
      {"no version", [](json& d) { d.erase("version"); }},
      {"no secret", [](json& d) { d.erase("secret"); }},
      {"no mac", [](json& d) { d.erase("mac"); }},
      {"no macName", [](json& d) { d.erase("macName"); }},
      {"no keyKind", [](json& d) { d.erase("keyKind"); }},
      {"no signingKey", [](json& d) { d.erase("signingKey"); }},
      {"macName a number", [](json& d) { d["macName"] = 7; }},
      {"signingKey null", [](json& d) { d["signingKey"] = nullptr; }},
      {"secret of 31 bytes", [&](json& d) { d["secret"] = secret31; }},
      {"secret without padding",
       [](json& d) { d["secret"] = "yMnKy8zNzs/Q0dLT1NXW19jZ2tvc3d7f4OHi4+Tl5uc"; }},
      {"secret in base64url",
       [](json& d) { d["secret"] = "yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc="; }},
      {"signingKey with stray bits", [](json& d) { d["signingKey"] = "+/9="; }},
      {"signingKey with a line break", [](json& d) { d["signingKey"] = "+/\n8="; }},
      {"signingKey too much padding", [](json& d) { d["signingKey"] = "+/8==="; }},
      {"keyKind of another text", [](json& d) { d["keyKind"] = "hardware"; }},
      {"keyKind in other case", [](json& d) { d["keyKind"] = "Software"; }},
      {"mac without hyphens", [](json& d) { d["mac"] = "6F1C2BA0934E4D11B27E0C55D98A3FE1"; }},
      {"mac in braces", [](json& d) { d["mac"] = "{6F1C2BA0-934E-4D11-B27E-0C55D98A3FE1}"; }},
  };
  for (const auto& [name, change] : changes) {
    EXPECT_FALSE(Pairing::fromEncoded(changed(change))) << name;
  }
  for (const std::string document : {"", "[]", "2", "{\"version\":2}", "{\"version\":2} x"}) {
    EXPECT_FALSE(Pairing::fromEncoded(bytes(document))) << document;
  }
  // A NUL byte after a complete document would otherwise end the parser's input.
  Bytes trailingNUL = examplePairing().encoded();
  trailingNUL.insert(trailingNUL.end(), {0, 'x'});
  EXPECT_FALSE(Pairing::fromEncoded(trailingNUL));
}

}  // namespace
}  // namespace vantry
