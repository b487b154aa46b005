#include "tools/vantryctl/ServiceStore.hpp"

#include <fmt/format.h>

#include "Platform/ContentFilter/StoreConnection.hpp"
#include "Platform/ContentFilter/StoreWire.hpp"
#include "VantryCore/Base64URL.hpp"
#include "VantryCore/ChangeSignature.hpp"
#include "VantryFilter/StoreKeeper.hpp"

namespace vantry {

std::variant<StoredFilterConfiguration, FilterError> loadFromStoreService(
    const std::filesystem::path& socket) {
  auto connection = StoreConnection::open(socket);
  if (auto* error = std::get_if<FilterError>(&connection)) {
    return *error;
  }
  auto answer = std::get<StoreConnection>(connection).request({{"request", "load"}});
  if (auto* error = std::get_if<FilterError>(&answer)) {
    return *error;
  }
  return StoreWire::configurationFromText(
      StoreWire::text(std::get<nlohmann::json>(answer), "configuration").value_or(""));
}

Check serviceStoreCheck(const std::filesystem::path& socket,
                        const std::variant<StoredFilterConfiguration, FilterError>& loaded) {
  const std::string name = "store";
  if (const auto* error = std::get_if<FilterError>(&loaded)) {
    return {name, CheckLevel::fail,
            fmt::format("the system service on {} does not give its store: {}", socket.string(),
                        error->localizedDescription),
            "see journalctl -u vantryfilter.service"};
  }
  const auto& configuration = std::get<StoredFilterConfiguration>(loaded);
  if (!configuration.providerConfiguration) {
    return {name, CheckLevel::warn,
            fmt::format("the system service on {} keeps a store, but the filter was never set up",
                        socket.string()),
            "start Vantrykey once"};
  }
  if (!configuration.isEnabled) {
    return {name, CheckLevel::warn,
            fmt::format("the system service on {} keeps the store, and the filter is switched "
                        "off: nothing is blocked",
                        socket.string()),
            "vantryctl filter on"};
  }
  return {name, CheckLevel::ok,
          fmt::format("the system service on {} keeps the store, out of the users' reach",
                      socket.string()),
          ""};
}

bool servicePairsPhone(const StoredFilterConfiguration& configuration) {
  const auto& provider = configuration.providerConfiguration;
  if (!provider || !provider->vendorConfiguration) {
    return false;
  }
  const auto found = provider->vendorConfiguration->find(StoreKeeper::phoneKeyKey);
  const auto* text =
      found == provider->vendorConfiguration->end() ? nullptr : found->second.get<std::string>();
  const auto key = text ? Base64URL::decode(*text) : std::nullopt;
  return key && ChangeSignature::isPublicKey(*key);
}

}  // namespace vantry
