#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "VantryCore/Bytes.hpp"
#include "VantryCore/Identifiers.hpp"

namespace vantry {

// One record of an NFC Data Exchange Format (NDEF) message.
struct NDEFRecord {
  std::uint8_t typeNameFormat;  // TNF: 0 empty, 1 well-known, 4 NFC Forum external type, ...
  Bytes type;
  Bytes payload;

  bool operator==(const NDEFRecord&) const = default;
};

// Why a tag that was read is not the paired key; description() is what the phone shows.
class Rejection {
 public:
  enum class Kind { unsupportedVersion, empty, notVantry, malformed, otherPairing };

  static Rejection unsupportedVersion(std::uint8_t version) {
    return Rejection(Kind::unsupportedVersion, version);
  }
  static Rejection empty() { return Rejection(Kind::empty); }
  static Rejection notVantry() { return Rejection(Kind::notVantry); }
  static Rejection malformed() { return Rejection(Kind::malformed); }
  static Rejection otherPairing() { return Rejection(Kind::otherPairing); }

  Kind kind() const { return kind_; }
  // The format version byte the tag carries; set only for unsupportedVersion.
  std::optional<std::uint8_t> version() const;

  std::string description() const;

  bool operator==(const Rejection&) const = default;

 private:
  explicit Rejection(Kind kind, std::uint8_t version = 0) : kind_(kind), version_(version) {}

  Kind kind_;
  std::uint8_t version_;  // 0 for every kind but unsupportedVersion
};

// The judgement of a tag against the pairing's secret.
class [[nodiscard]] TagVerdict {
 public:
  static TagVerdict accepted() { return TagVerdict(std::nullopt); }
  static TagVerdict rejected(Rejection rejection) { return TagVerdict(rejection); }

  bool isAccepted() const { return !rejection_.has_value(); }
  // Why the tag was rejected; none when it was accepted.
  const std::optional<Rejection>& rejection() const { return rejection_; }

  bool operator==(const TagVerdict&) const = default;

 private:
  explicit TagVerdict(std::optional<Rejection> rejection) : rejection_(rejection) {}

  std::optional<Rejection> rejection_;
};

// The record that makes an NFC tag the physical key, and the check of a tag that was read.
namespace VantryTag {

// The NFC Forum external type name of our record ("domain:type", ASCII, lower case). Writer and
// reader must use the same one; every operation below takes it as a setting and defaults to
// this value.
inline constexpr std::string_view defaultExternalType = "korvane.com:vantrykey";

// The first payload byte: the version of the record's format.
inline constexpr std::uint8_t formatVersion = 0x01;

// An external-type record whose payload is the format version followed by the 32 secret bytes.
NDEFRecord record(const TagSecret& secret, std::string_view externalType = defaultExternalType);

// Judges the records read from a tag, in the order read. Records of other types beside ours (a
// URI, a text) do not disturb the judgement; two of ours make the tag malformed. The external
// type is compared without regard to ASCII case, as NFC Forum external names are.
TagVerdict verify(std::span<const NDEFRecord> records, const TagSecret& secret,
                  std::string_view externalType = defaultExternalType);

}  // namespace VantryTag

}  // namespace vantry
