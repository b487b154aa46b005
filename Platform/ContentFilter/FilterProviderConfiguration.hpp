#pragma once

#include <optional>
#include <string>

#include "VantryCore/PropertyList.hpp"

namespace vantry {

// The configuration of a content filter's provider: which traffic it sees, which extension serves
// it, and the vendor's own dictionary, which the system keeps and hands to the provider unchanged.
// The application writes it into the configuration store; the provider observes it.
struct FilterProviderConfiguration {
  bool filterSockets = false;
  bool filterPackets = false;
  std::string filterDataProviderBundleIdentifier;
  std::optional<VendorDictionary> vendorConfiguration;

  bool operator==(const FilterProviderConfiguration&) const = default;
};

}  // namespace vantry
