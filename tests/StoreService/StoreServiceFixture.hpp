#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "Platform/ContentFilter/ConfigurationFile.hpp"
#include "VantryCore/StateRecord.hpp"
#include "VantryStore/ServiceConfigurationStore.hpp"
#include "VantryStore/StoreConnection.hpp"
#include "VantryStore/StoreService.hpp"
#include "tests/Platform/TemporaryDirectory.hpp"
#include "tests/Support/AwaitStore.hpp"
#include "tests/Support/RecordingLogSink.hpp"

namespace vantry {

// The store service on a store directory and socket of its own, and the application's store
// client on it, as the filter's system service and the application run.
class StoreServiceFixture : public testing::Test {
 protected:
  TemporaryDirectory directory;
  std::filesystem::path storeDirectory = directory.path() / "state";
  std::filesystem::path socket = directory.path() / "store.sock";
  std::shared_ptr<RecordingLogSink> log = std::make_shared<RecordingLogSink>();
  std::unique_ptr<StoreService> service;
  std::unique_ptr<ServiceConfigurationStore> store;

  void SetUp() override { startService("vantrykey"); }

  void stopService() {
    store.reset();
    service.reset();
  }

  void startService(const std::string& editorsGroup = "vantrykey") {
    startService(StoreService::Settings{storeDirectory, socket, editorsGroup});
  }

  void startService(StoreService::Settings settings) {
    stopService();
    service = std::make_unique<StoreService>(std::move(settings), log);
    ASSERT_EQ(service->start(), std::nullopt);
    store = std::make_unique<ServiceConfigurationStore>(socket);
  }

  // The application's first set-up of the filter.
  void setUpFilter() {
    ASSERT_EQ(await(*store, &FilterConfigurationStore::loadFromPreferences), std::nullopt);
    FilterProviderConfiguration configuration;
    configuration.filterSockets = true;
    configuration.filterDataProviderBundleIdentifier = "com.korvane.vantrykey.filter";
    store->setProviderConfiguration(configuration);
    store->setLocalizedDescription("Vantrykey");
    store->setEnabled(true);
    ASSERT_EQ(await(*store, &FilterConfigurationStore::saveToPreferences), std::nullopt);
  }

  // What the model's commit does: load, apply the edit to the state loaded, send the edit (with
  // the phone's signed request for an unlock). The error of the save, if any; a refusal of the
  // state loaded fails the test.
  std::optional<FilterError> commit(const Edit& edit,
                                    std::optional<SignedChange> proof = std::nullopt) {
    return commit(*store, edit, std::move(proof));
  }

  static std::optional<FilterError> commit(ServiceConfigurationStore& on, const Edit& edit,
                                           std::optional<SignedChange> proof = std::nullopt) {
    if (auto error = await(on, &FilterConfigurationStore::loadFromPreferences)) {
      return error;
    }
    auto configuration = on.providerConfiguration();
    EXPECT_TRUE(configuration);
    const auto applied =
        StateRecord::read(configuration->vendorConfiguration).state().applying(edit);
    EXPECT_TRUE(std::holds_alternative<VantryState>(applied)) << "refused by the state loaded";
    if (!std::holds_alternative<VantryState>(applied)) {
      return FilterError{"refused by the state loaded"};
    }
    configuration->vendorConfiguration = StateRecord::writing(
        std::get<VantryState>(applied), std::move(configuration->vendorConfiguration));
    on.setProviderConfiguration(std::move(configuration));
    return sendEdit(on, edit, std::move(proof));
  }

  // The edit sent as it is, over whatever the client loaded last.
  static std::optional<FilterError> sendEdit(ServiceConfigurationStore& on, const Edit& edit,
                                             std::optional<SignedChange> proof = std::nullopt) {
    return awaitCompletion<std::optional<FilterError>>(
        [&](auto completion) { on.saveEdit(edit, std::move(proof), std::move(completion)); });
  }

  // The state the service holds, as a fresh client loads it.
  VantryState storedState() {
    ServiceConfigurationStore reader(socket);
    EXPECT_EQ(await(reader, &FilterConfigurationStore::loadFromPreferences), std::nullopt);
    const auto configuration = reader.providerConfiguration();
    return StateRecord::read(configuration ? configuration->vendorConfiguration : std::nullopt)
        .state();
  }

  bool isEnabled() {
    ServiceConfigurationStore reader(socket);
    EXPECT_EQ(await(reader, &FilterConfigurationStore::loadFromPreferences), std::nullopt);
    return reader.isEnabled();
  }

  // One raw request as any program on the machine can send it, answered as JSON or an error.
  nlohmann::json ask(const nlohmann::json& request) {
    auto answer = askStoreService(socket, request);
    if (auto* error = std::get_if<FilterError>(&answer)) {
      return {{"error", error->localizedDescription}};
    }
    return std::get<nlohmann::json>(answer);
  }

  // Puts a state record that cannot be read in the store file of that name (the service's file,
  // or its last good copy) where there is one, keeping the rest of what it holds.
  void damageRecord(const std::string& fileName) {
    const ConfigurationFile file(storeDirectory, fileName, log);
    auto configuration = std::get<StoredFilterConfiguration>(file.read());
    if (!configuration.providerConfiguration) {
      return;
    }
    configuration.providerConfiguration->vendorConfiguration->insert_or_assign(
        std::string(StateRecord::key), PropertyList(std::string("damaged")));
    ASSERT_EQ(file.write(configuration), std::nullopt);
  }

  bool logged(std::string_view part) const {
    for (const auto& message : log->messages("store")) {
      if (message.find(part) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
};

}  // namespace vantry
