/*
 * Names a property-list value's type for messages: the variant's index picks the text, so the
 * table must keep the order of Value's alternatives, and typePhrase picks the article by the first
 * letter.
 */
#include "VantryCore/PropertyList.hpp"

namespace vantry {

std::string PropertyList::typeName() const {
  static constexpr const char* names[] = {"data",    "string", "integer", "real",
                                          "boolean", "date",   "array",   "dictionary"};
  return names[value_.index()];
}

std::string PropertyList::typePhrase(std::string_view typeName) {
  if (typeName == "data") {
    return "data";  // a mass noun takes no article
  }
  const bool vowel =
      !typeName.empty() && std::string_view("aeiou").find(typeName[0]) != std::string_view::npos;
  return (vowel ? "an " : "a ") + std::string(typeName);
}

}  // namespace vantry
