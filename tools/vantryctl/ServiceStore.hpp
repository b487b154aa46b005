#pragma once

#include <filesystem>
#include <variant>

#include "Platform/ContentFilter/FilterError.hpp"
#include "Platform/ContentFilter/StoredFilterConfiguration.hpp"
#include "VantryStore/StoreConnection.hpp"
#include "tools/vantryctl/DoctorCheck.hpp"

namespace vantry {

// The store check where the service runs: it keeps the store, out of the users' reach.
Check serviceStoreCheck(const std::filesystem::path& socket,
                        const std::variant<StoredFilterConfiguration, FilterError>& loaded);

// Whether the service holds a paired phone's key.
bool servicePairsPhone(const StoredFilterConfiguration& configuration);

}  // namespace vantry
