/*
 * Builds the record that carries the secret on a tag and judges the records read from one.
 * verify() narrows down from a blank tag, through finding the one matching record and checking its
 * version and length, to the secret itself, so a rejection names the first check that failed.
 */
#include "VantryCore/TagRecord.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>

#include "VantryCore/ASCIICase.hpp"

namespace vantry {
namespace {

constexpr std::uint8_t emptyFormat = 0;
constexpr std::uint8_t externalFormat = 4;

bool namesExternalType(const NDEFRecord& record, std::string_view externalType) {
  // Only the recorded type is lowercased, so externalType must come in lower case. The lengths
  // must agree too, so a prefix does not match.
  return record.typeNameFormat == externalFormat &&
         std::equal(record.type.begin(), record.type.end(), externalType.begin(),
                    externalType.end(), [&](std::uint8_t recorded, char expected) {
                      return asciiLowercased(static_cast<char>(recorded)) == expected;
                    });
}

}  // namespace

std::optional<std::uint8_t> Rejection::version() const {
  if (kind_ != Kind::unsupportedVersion) {
    return std::nullopt;
  }
  return version_;
}

std::string Rejection::description() const {
  switch (kind_) {
    case Kind::unsupportedVersion:
      return fmt::format("This tag uses an unknown format (version {}).", version_);
    case Kind::empty:
      return "This tag is blank.";
    case Kind::notVantry:
      return "This tag is not set up for Vantrykey.";
    case Kind::malformed:
      return "This tag is damaged.";
    case Kind::otherPairing:
      return "This is not the paired tag.";
  }
  return "This tag is damaged.";
}

namespace VantryTag {

NDEFRecord record(const TagSecret& secret, std::string_view externalType) {
  Bytes payload{formatVersion};
  payload.insert(payload.end(), secret.bytes().begin(), secret.bytes().end());
  return NDEFRecord{externalFormat, Bytes(externalType.begin(), externalType.end()),
                    std::move(payload)};
}

TagVerdict verify(std::span<const NDEFRecord> records, const TagSecret& secret,
                  std::string_view externalType) {
  const auto isEmpty = [](const NDEFRecord& record) {
    return record.typeNameFormat == emptyFormat;
  };
  // Also true for no records at all, so a tag without any counts as blank.
  if (std::all_of(records.begin(), records.end(), isEmpty)) {
    return TagVerdict::rejected(Rejection::empty());
  }
  const NDEFRecord* ours = nullptr;
  // The search goes on after a match, to find a second one.
  for (const auto& record : records) {
    if (namesExternalType(record, externalType)) {
      if (ours != nullptr) {
        return TagVerdict::rejected(Rejection::malformed());
      }
      ours = &record;
    }
  }
  if (ours == nullptr) {
    return TagVerdict::rejected(Rejection::notVantry());
  }
  const auto& payload = ours->payload;
  if (payload.empty()) {
    return TagVerdict::rejected(Rejection::malformed());
  }
  // Checked before the length, which another version may set differently: a byte 2 followed by ten
  // more is unsupported version 2, not malformed.
  if (payload.front() != formatVersion) {
    return TagVerdict::rejected(Rejection::unsupportedVersion(payload.front()));
  }
  // Exactly 33 bytes. The comparison below reads 32 from the second byte on and would run past the
  // end of a shorter payload.
  if (payload.size() != 1 + TagSecret::size) {
    return TagVerdict::rejected(Rejection::malformed());
  }
  // A secret: compared in constant time.
  if (CRYPTO_memcmp(payload.data() + 1, secret.bytes().data(), TagSecret::size) != 0) {
    return TagVerdict::rejected(Rejection::otherPairing());
  }
  return TagVerdict::accepted();
}

}  // namespace VantryTag
}  // namespace vantry
