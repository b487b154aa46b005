#include "VantryCore/PairingCode.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "VantryCore/Base64URL.hpp"

namespace vantry {
namespace {

const MacID mac(MacID::UUID{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98,
                            0x76, 0x54, 0x32, 0x10});
// With 0xFB in each byte, three bytes encode to "-_v7", so the text contains both characters in
// which base64url differs from plain base64.
const auto secret = *PairingSecret::make(Bytes(32, 0xFB));
const std::string macText = "01234567-89ab-cdef-fedc-ba9876543210";
const std::string secretText = Base64URL::encode(secret.bytes());

std::string url(std::string_view query) { return "vantry://pair?" + std::string(query); }
// The name goes in exactly as given, so callers pass it already percent-encoded, or deliberately
// malformed.
std::string valid(std::string_view name = "Mac") {
  return "v=1&mac=" + macText + "&secret=" + secretText + "&name=" + std::string(name);
}

TEST(PairingCode, WritesTheParametersInOrderAndReadsThemBack) {
  const PairingCode code(mac, secret, "Studio Mac's");
  EXPECT_EQ(code.string(),
            url("v=1&mac=" + macText + "&secret=" + secretText + "&name=Studio%20Mac%27s"));
  // 32 bytes are 256 bits, and at 6 bits per character that takes 43 characters without padding.
  EXPECT_EQ(secretText.size(), 43u);
  EXPECT_EQ(PairingCode::fromString(code.string()), code);
}

TEST(PairingCode, NamesComeBackUnchanged) {
  // Everything outside A-Z a-z 0-9 - . _ ~ is written as %XX of its UTF-8 bytes.
  const struct {
    std::string name;
    std::string written;
  } rows[] = {
      {"a&b=c", "a%26b%3Dc"},
      {"Tom's Café", "Tom%27s%20Caf%C3%A9"},
      {"-._~", "-._~"},
      {"a+b/c?d#e%f", "a%2Bb%2Fc%3Fd%23e%25f"},
      {" padded \n", "%20padded%20%0A"},
      {"日本", "%E6%97%A5%E6%9C%AC"},
  };
  for (const auto& row : rows) {
    const PairingCode code(mac, secret, row.name);
    EXPECT_EQ(code.string(), url(valid(row.written))) << row.name;
    EXPECT_EQ(PairingCode::fromString(code.string()), code) << row.name;
  }
}

TEST(PairingCode, ReaderTakesAnyOrderAndSkipsOtherParameters) {
  const PairingCode expected(mac, secret, "Mac");
  // The rows cover reversed order, unknown parameters that are repeated, lack a value or are
  // empty, and a fragment. %76 decodes to "v" and %61 to "a", so parameter names are decoded
  // before they are matched.
  const std::string accepted[] = {
      url("name=Mac&secret=" + secretText + "&mac=" + macText + "&v=1"),
      url(valid() + "&x=9"),
      url("x&" + valid() + "&x=1&x=2&&"),
      url("%76=1&mac=" + macText + "&secret=" + secretText + "&name=M%61c"),  // decoded names
      url(valid("Mac") + "#fragment"),
  };
  for (const auto& text : accepted) {
    EXPECT_EQ(PairingCode::fromString(text), expected) << text;
  }
  // A plus sign stays a plus sign; it is not read as a space, as form encoding would have it.
  EXPECT_EQ(PairingCode::fromString(url(valid("a+b")))->macName(), "a+b");
  EXPECT_EQ(PairingCode::fromString(url(valid("%0D%0A")))->macName(), "\r\n");
}

TEST(PairingCode, RefusesEverythingElse) {
  std::string upperMac = macText;
  // Only the hex letters change here. The reader accepts the lower-case form alone, so one Mac ID
  // has one spelling.
  for (auto& c : upperMac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each row breaks one rule. A second mac or v is refused even when it repeats the first value,
  // unlike a repeated unknown parameter. A secret cut to 42 characters holds only 31 whole bytes,
  // and padding is refused both as "=" and as "%3D". Scheme and host are compared with their case.
  const std::string refused[] = {
      // the parameters
      url("v=2&mac=" + macText + "&secret=" + secretText + "&name=Mac"),
      url("v=&mac=" + macText + "&secret=" + secretText + "&name=Mac"),
      url("mac=" + macText + "&secret=" + secretText + "&name=Mac"),
      url(valid() + "&mac=" + macText),
      url(valid() + "&v=1"),
      url("v=1&mac=" + upperMac + "&secret=" + secretText + "&name=Mac"),
      url("v=1&mac=" + macText + "&secret=" + secretText.substr(0, 42) + "&name=Mac"),
      url("v=1&mac=" + macText + "&secret=" + secretText + "=&name=Mac"),
      url("v=1&mac=" + macText + "&secret=" + secretText + "%3D&name=Mac"),
      url("v=1&mac=" + macText + "&secret=" + secretText),
      url("v=1&mac=" + macText + "&secret=" + secretText + "&name"),
      url(valid("")),
      url(valid("a%00b")),  // a NUL would cut the name short
      url(valid("%FF")),    // not UTF-8
      url(valid("%C3")),
      url(valid("%zz")),          // not a percent-encoding at all
      url(valid("Caf\xC3\xA9")),  // raw non-ASCII is not a URL
      url(valid("a b")),
      // the frame
      "https://pair?" + valid(),
      "Vantry://pair?" + valid(),
      "vantry://pairing?" + valid(),
      "vantry://PAIR?" + valid(),
      "vantry://pair/?" + valid(),
      "vantry://pair/x?" + valid(),
      "vantry://user@pair?" + valid(),
      "vantry://pair:80?" + valid(),
      "vantry:pair?" + valid(),
      "vantry://pair",
      "vantry://pair?",
      "vantry://pair#" + valid(),
      "//pair?" + valid(),
      "",
  };
  for (const auto& text : refused) {
    EXPECT_FALSE(PairingCode::fromString(text)) << text;
  }
}

}  // namespace
}  // namespace vantry
