/*
 * Makes a Domain only from text that normalises, copying the name out of the local buffer.
 */
#include "VantryCore/Domain.hpp"

#include "VantryCore/DomainName.hpp"

namespace vantry {

std::optional<Domain> Domain::make(std::string_view text) {
  DomainNameBuffer buffer;
  const auto name = normalizeDomainName(text, buffer);
  if (!name) {
    return std::nullopt;
  }
  return Domain(std::string(*name));
}

}  // namespace vantry
