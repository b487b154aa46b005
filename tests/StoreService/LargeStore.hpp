#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Platform/ContentFilter/ConfigurationFile.hpp"
#include "VantryCore/StateRecord.hpp"

namespace vantry {

// A set-up, locked store whose configuration text is about `bytes` long, as years of added
// sites make it; the bulk is one vendor entry, which the keeper keeps as it is.
inline void writeLargeStore(const std::filesystem::path& directory, std::size_t bytes) {
  FilterProviderConfiguration provider;
  provider.filterSockets = true;
  provider.filterDataProviderBundleIdentifier = "com.korvane.vantrykey.filter";
  VendorDictionary vendor;
  vendor.insert_or_assign("vantry.test.bulk", PropertyList(std::string(bytes, 'a')));
  provider.vendorConfiguration = StateRecord::writing(
      std::get<VantryState>(
          VantryState::initial().applying(Edit::lock(700000000.0, Challenge::random()))),
      std::move(vendor));
  StoredFilterConfiguration configuration{std::move(provider), "Vantrykey", true};
  ASSERT_EQ(ConfigurationFile(directory).write(configuration), std::nullopt);
}

}  // namespace vantry
