#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "VantryCore/Bytes.hpp"

namespace vantry {

// A property-list value, as the filter configuration's vendor dictionary holds them.
class PropertyList {
 public:
  struct Date {
    double sinceReferenceDate;  // seconds relative to 2001-01-01T00:00:00Z
    bool operator==(const Date&) const = default;
  };
  using Array = std::vector<PropertyList>;
  using Dictionary = std::map<std::string, PropertyList>;
  using Value =
      std::variant<Bytes, std::string, std::int64_t, double, bool, Date, Array, Dictionary>;

  PropertyList(Bytes data) : value_(std::move(data)) {}
  PropertyList(std::string text) : value_(std::move(text)) {}
  PropertyList(const char* text) : value_(std::string(text)) {}
  PropertyList(std::int64_t integer) : value_(integer) {}
  PropertyList(double real) : value_(real) {}
  PropertyList(bool boolean) : value_(boolean) {}
  PropertyList(Date date) : value_(date) {}
  PropertyList(Array array) : value_(std::move(array)) {}
  PropertyList(Dictionary dictionary) : value_(std::move(dictionary)) {}

  const Value& value() const { return value_; }

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value_);
  }

  // The name of the value's type, for messages: "data", "string", "integer", "real",
  // "boolean", "date", "array", "dictionary".
  std::string typeName() const;
  // A type's name as a message says it, with its article: "an integer", "a string", "data".
  static std::string typePhrase(std::string_view typeName);

  bool operator==(const PropertyList&) const = default;

 private:
  Value value_;
};

// The vendor dictionary of a filter configuration: text keys, property-list values.
using VendorDictionary = PropertyList::Dictionary;

}  // namespace vantry
