/*
 * Compares the configuration last loaded with the one to be saved and yields the single request
 * that leads from one to the other, nothing when there is none to send, or an error when a plain
 * save cannot express the difference.
 */
#include "VantryStore/ServiceSaveRequest.hpp"

#include "VantryCore/StateRecord.hpp"

namespace vantry {

namespace {

VantryState stateOf(const FilterProviderConfiguration& configuration) {
  return StateRecord::read(configuration.vendorConfiguration).state();
}

}  // namespace

std::variant<std::optional<nlohmann::json>, FilterError> serviceSaveRequest(
    const StoredFilterConfiguration& loaded, const StoredFilterConfiguration& saved) {
  if (!loaded.providerConfiguration) {
    if (!saved.providerConfiguration) {
      return std::nullopt;
    }
    const auto& configuration = *saved.providerConfiguration;
    // The vendor configuration, which holds the state, is not among the fields sent.
    return nlohmann::json{{"request", "setUp"},
                          {"description", saved.localizedDescription},
                          {"enabled", saved.isEnabled},
                          {"filterSockets", configuration.filterSockets},
                          {"filterPackets", configuration.filterPackets},
                          {"bundle", configuration.filterDataProviderBundleIdentifier}};
  }
  if (!saved.providerConfiguration) {
    return FilterError{"The store service keeps the filter's configuration; it cannot be removed."};
  }
  // Checked before the on/off switch, so a save that changes both is refused whole rather than
  // half applied.
  if (stateOf(*loaded.providerConfiguration) != stateOf(*saved.providerConfiguration)) {
    return FilterError{
        "The store service applies each edit of the state itself; send it the edit."};
  }
  // Loaded off and saved on gives a "filter" request with enabled true; on and on gives none.
  if (loaded.isEnabled == saved.isEnabled) {
    return std::nullopt;
  }
  return nlohmann::json{{"request", "filter"}, {"enabled", saved.isEnabled}};
}

}  // namespace vantry
