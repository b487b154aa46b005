/*
 * Writes a pairing as a versioned JSON document and reads it back. Encoding turns the secret and
 * key bytes into padded base64 and the Mac identifier into upper case; decoding reverses both and
 * returns a Pairing only when each field passes, so a caller gets a whole one or nothing. The
 * constructor repairs the name first, because the JSON library throws when asked to write
 * ill-formed UTF-8.
 */
#include "VantryCore/StoredPairing.hpp"

#include <unicode/unistr.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>

#include "VantryCore/ASCIICase.hpp"
#include "VantryCore/Base64URL.hpp"
#include "VantryCore/JSONText.hpp"

namespace vantry {
namespace {

// encoded() writes this number and fromEncoded() demands it, so raising it makes documents already
// stored unreadable.
constexpr int storedVersion = 2;

constexpr std::string_view secureEnclaveText = "secureEnclave";
constexpr std::string_view softwareText = "software";

// Standard base64 with "=" padding. The stored pairing alone uses it; like base64url, it is read
// back only in the canonical form it is written in.
std::string base64Encode(std::span<const std::uint8_t> bytes) {
  std::string text = Base64URL::encode(bytes);
  std::replace(text.begin(), text.end(), '-', '+');
  std::replace(text.begin(), text.end(), '_', '/');
  // 32 bytes encode to 43 characters and get one "=". The outer remainder keeps a length that is
  // already a multiple of four from getting four more.
  text.append((4 - text.size() % 4) % 4, '=');
  return text;
}

std::optional<Bytes> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  // A last group carries at most two "=", so "A===" is refused.
  if (padding > 2) {
    return std::nullopt;
  }
  std::string urlText(text.substr(0, text.size() - padding));
  for (char& c : urlText) {
    // These two are base64url digits that the decoder below would accept, giving the same bytes a
    // second spelling; they are refused before "+" and "/" are turned into them.
    if (c == '-' || c == '_') {
      return std::nullopt;
    }
    c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  // Base64URL::decode rejects "=" inside the text and non-zero bits after the data.
  return Base64URL::decode(urlText);
}

template <char (*map)(char)>
std::string mapped(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), map);
  return text;
}

std::string validUTF8(const std::string& text) {
  std::string repaired;
  // The way through UTF-16 does the repair: ICU puts U+FFFD for ill-formed input, and well-formed
  // text comes back unchanged.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toUTF8String(repaired);
  return repaired;
}

// Null for a missing key and for a value that is not a string. The pointer leads into the document
// and is good only while that lives unchanged.
const std::string* stringAt(const nlohmann::json& document, const char* key) {
  const auto found = document.find(key);
  if (found == document.end() || !found->is_string()) {
    return nullptr;
  }
  return &found->get_ref<const std::string&>();
}

}  // namespace

Pairing::Pairing(TagSecret secret, MacID mac, std::string macName, SigningKey signingKey)
    : secret_(secret),
      mac_(mac),
      macName_(validUTF8(macName)),
      signingKey_(std::move(signingKey)) {}

Bytes Pairing::encoded() const {
  const bool secureEnclave = signingKey_.kind() == SigningKey::Kind::secureEnclave;
  const nlohmann::json document = {
      {"version", storedVersion},
      {"secret", base64Encode(secret_.bytes())},
      {"mac", mapped<asciiUppercased>(mac_.lowercased())},
      {"macName", macName_},
      {"keyKind", secureEnclave ? secureEnclaveText : softwareText},
      {"signingKey", base64Encode(signingKey_.bytes())},
  };
  // The object writes its keys in byte order. "/" can only occur inside strings, and the stored
  // form escapes it there.
  const std::string text = document.dump();
  Bytes bytes;
  bytes.reserve(text.size() + 8);
  // Going byte by byte is enough, as no byte of a multi-byte UTF-8 character equals "/". The text
  // "ab/c" is stored as "ab\/c", which a JSON parser reads as "ab/c" again.
  for (const char c : text) {
    if (c == '/') {
      bytes.push_back('\\');
    }
    bytes.push_back(static_cast<std::uint8_t>(c));
  }
  return bytes;
}

std::optional<Pairing> Pairing::fromEncoded(std::span<const std::uint8_t> bytes) {
  auto parsed =
      parseJSONText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  auto* document = std::get_if<nlohmann::json>(&parsed);
  if (document == nullptr || !document->is_object()) {
    return std::nullopt;
  }
  // The version decides how the rest is read: a document of another version is not read further.
  const auto version = document->find("version");
  // A version written as 2.0 is refused too, since the library holds it as a floating-point
  // number.
  if (version == document->end() || !version->is_number_integer() || *version != storedVersion) {
    return std::nullopt;
  }

  const auto* secretText = stringAt(*document, "secret");
  const auto* macText = stringAt(*document, "mac");
  const auto* macName = stringAt(*document, "macName");
  const auto* keyKind = stringAt(*document, "keyKind");
  const auto* keyText = stringAt(*document, "signingKey");
  if (!secretText || !macText || !macName || !keyKind || !keyText) {
    return std::nullopt;
  }
  const auto secretBytes = base64Decode(*secretText);
  const auto keyBytes = base64Decode(*keyText);
  // Lowercased first because the stored form is upper case; either case is therefore read.
  const auto mac = MacID::fromLowercased(mapped<asciiLowercased>(*macText));
  if (!secretBytes || !keyBytes || !mac) {
    return std::nullopt;
  }
  // Optional because SigningKey has no default constructor; past the branches below it is set, as
  // an unknown kind returns.
  std::optional<SigningKey> signingKey;
  if (*keyKind == secureEnclaveText) {
    signingKey = SigningKey::secureEnclave(*keyBytes);
  } else if (*keyKind == softwareText) {
    signingKey = SigningKey::software(*keyBytes);
  } else {
    return std::nullopt;
  }
  const auto secret = TagSecret::make(*secretBytes);
  if (!secret) {
    return std::nullopt;
  }
  return Pairing(*secret, *mac, *macName, *signingKey);
}

}  // namespace vantry
