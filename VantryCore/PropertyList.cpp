#include "VantryCore/PropertyList.hpp"

namespace vantry {

std::string PropertyList::typeName() const {
  static constexpr const char* names[] = {"data",    "string", "integer", "real",
                                          "boolean", "date",   "array",   "dictionary"};
  return names[value_.index()];
}

}  // namespace vantry
