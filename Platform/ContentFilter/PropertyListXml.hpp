#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "Platform/ContentFilter/FilterError.hpp"
#include "VantryCore/PropertyList.hpp"

namespace vantry {

// XML property-list text of a value, and back. Dates keep whole seconds only, as the XML form does.
// The parser has no depth limit of its own and would overflow the stack on deep nesting, so size
// and depth are bounded before it runs.
struct PropertyListXml {
  // A store holding 1,000,000 blocked domains of typical length (20 characters) measures
  // 33.4 MB; this leaves room for names half as long again.
  static constexpr std::size_t maximumBytes = 48 * 1024 * 1024;
  static constexpr std::size_t maximumDepth = 64;

  // An error for values a property list cannot hold (a NUL inside a text, a date outside the
  // format's range), rather than writing something else.
  static std::variant<std::string, FilterError> write(const PropertyList& value);
  static std::variant<PropertyList, FilterError> read(std::string_view xml);
};

}  // namespace vantry
