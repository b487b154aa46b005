#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "VantryCore/PropertyList.hpp"
#include "VantryCore/VantryState.hpp"

// The state as the application stores it in the filter configuration's vendor dictionary: a
// compact JSON document under one key. The reader never fails; it names what it found.
namespace vantry::StateRecord {

inline constexpr std::string_view key = "vantry.state";

// What was wrong with a stored record; the first fault found wins.
struct Corruption {
  struct NotData {
    std::string typeName;
    bool operator==(const NotData&) const = default;
  };
  struct Undecodable {
    std::string reason;
    bool operator==(const Undecodable&) const = default;
  };
  struct UnsupportedVersion {
    std::int64_t version;
    bool operator==(const UnsupportedVersion&) const = default;
  };
  struct InvalidDomain {
    std::string text;
    bool operator==(const InvalidDomain&) const = default;
  };
  struct InvalidChallenge {
    std::string text;
    bool operator==(const InvalidChallenge&) const = default;
  };

  std::variant<NotData, Undecodable, UnsupportedVersion, InvalidDomain, InvalidChallenge> value;

  bool operator==(const Corruption&) const = default;

  // "value is a string, not data", "unsupported version 2", "invalid domain 'exa mple.com'"...
  std::string description() const;
};

// The result of a read: a valid state, a named corruption, or nothing stored.
class [[nodiscard]] Reading {
 public:
  struct Absent {
    bool operator==(const Absent&) const = default;
  };

  static Reading valid(VantryState state) { return Reading(std::move(state)); }
  static Reading corrupt(Corruption corruption) { return Reading(std::move(corruption)); }
  static Reading absent() { return Reading(Absent{}); }

  const VantryState* validState() const { return std::get_if<VantryState>(&value_); }
  const Corruption* corruption() const { return std::get_if<Corruption>(&value_); }
  bool isAbsent() const { return std::holds_alternative<Absent>(value_); }

  // The state to act on: the valid one, fail-closed for a corrupt record, the initial state when
  // nothing is stored.
  const VantryState& state() const;

  bool operator==(const Reading&) const = default;

 private:
  using Value = std::variant<VantryState, Corruption, Absent>;
  explicit Reading(Value value) : value_(std::move(value)) {}

  Value value_;
};

Reading read(const std::optional<VendorDictionary>& dictionary);

// The given dictionary (or an empty one) with the encoded state under the key; other keys stay.
VendorDictionary writing(const VantryState& state, std::optional<VendorDictionary> dictionary);

}  // namespace vantry::StateRecord
