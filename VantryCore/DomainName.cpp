#include "VantryCore/DomainName.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "VantryCore/ASCIISpace.hpp"

namespace vantry {
namespace {

// Lower-case form of every byte allowed in a name, '.' for the separator, 0 for the rest.
constexpr std::array<char, 256> makeNameTable() {
  std::array<char, 256> table{};
  for (char c = 'a'; c <= 'z'; ++c) {
    table[static_cast<unsigned char>(c)] = c;
    table[static_cast<unsigned char>(c - 'a' + 'A')] = c;
  }
  for (char c = '0'; c <= '9'; ++c) {
    table[static_cast<unsigned char>(c)] = c;
  }
  table['-'] = '-';
  table['_'] = '_';
  table['.'] = '.';
  return table;
}

constexpr auto nameTable = makeNameTable();

enum class Outcome { valid, invalid, notASCII };

// Checks and lowers an ASCII text that is already trimmed, writing into out (size >= text).
// One pass without early exits: a bad byte or an empty label only sets a flag, so the loop has no
// branch to mispredict. Non-ASCII bytes map to 0 as well; the OR of all bytes tells them apart.
Outcome lowerAndCheck(std::string_view text, char* out, std::size_t& length) {
  if (!text.empty() && text.back() == '.') {
    text.remove_suffix(1);  // one trailing dot only: "a.." keeps one and fails below
  }
  if (text.empty()) {
    return Outcome::invalid;
  }
  unsigned char allBits = 0;
  bool badByte = false;
  bool emptyLabel = false;
  bool previousDot = true;  // a leading dot is an empty label
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const char lowered = nameTable[byte];
    const bool dot = lowered == '.';
    allBits |= byte;
    badByte |= lowered == 0;
    emptyLabel |= dot & previousDot;
    previousDot = dot;
    out[i] = lowered;
  }
  if (allBits >= 0x80) {
    return Outcome::notASCII;
  }
  if (badByte || emptyLabel || previousDot) {
    return Outcome::invalid;
  }
  length = text.size();
  return Outcome::valid;
}

// The rare path: trims Unicode white space and applies the full Unicode lower-case mapping
// (U+212A KELVIN SIGN becomes "k"), then checks the result like any ASCII text.
std::optional<std::string_view> normalizeUnicode(std::string_view text, std::string& out) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  if (static_cast<std::size_t>(length) != text.size()) {
    return std::nullopt;
  }
  // Find the first and last code points that are not white space, validating as we go.
  std::int32_t start = -1;
  std::int32_t end = 0;
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      return std::nullopt;  // invalid UTF-8 is never a name
    }
    if (!u_isUWhiteSpace(c)) {
      if (start < 0) {
        start = at;
      }
      end = i;
    }
  }
  if (start < 0) {
    return std::nullopt;
  }
  auto lowered = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data() + start, end - start));
  lowered.toLower(icu::Locale::getRoot());
  out.clear();
  lowered.toUTF8String(out);
  std::size_t written = 0;
  if (lowerAndCheck(out, out.data(), written) != Outcome::valid) {
    return std::nullopt;  // anything still outside ASCII fails the label check
  }
  return std::string_view(out.data(), written);
}

}  // namespace

std::optional<std::string_view> normalizeDomainName(std::string_view text,
                                                    DomainNameBuffer& buffer) {
  const std::string_view trimmed = trimmedASCIISpace(text);
  char* out = buffer.inline_.data();
  if (trimmed.size() > buffer.inline_.size()) {
    buffer.heap_.resize(trimmed.size());
    out = buffer.heap_.data();
  }
  std::size_t length = 0;
  switch (lowerAndCheck(trimmed, out, length)) {
    case Outcome::valid:
      return std::string_view(out, length);
    case Outcome::invalid:
      return std::nullopt;
    case Outcome::notASCII:
      return normalizeUnicode(text, buffer.heap_);
  }
  return std::nullopt;
}

}  // namespace vantry
