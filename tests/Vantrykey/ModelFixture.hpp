#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <memory>

#include "VantryCore/StateRecord.hpp"
#include "Vantrykey/VantryModel.hpp"
#include "tests/Support/RecordingLogSink.hpp"
#include "tests/Vantrykey/DrainModel.hpp"
#include "tests/Vantrykey/FakeFilterConfigurationStore.hpp"
#include "tests/Vantrykey/FakeSystemExtensionManager.hpp"
#include "tests/Vantrykey/RecordingTelemetry.hpp"

namespace vantry {

inline Domain domain(std::string_view name) { return *Domain::make(name); }

inline Challenge challenge(std::uint8_t fill) {
  Bytes bytes(32, fill);
  return *Challenge::make(bytes);
}

// A filter configuration as the first-install set-up writes it, holding the state when given.
inline FakeFilterConfigurationStore::Contents configured(std::optional<VantryState> state,
                                                         bool isEnabled = true) {
  FilterProviderConfiguration configuration;
  configuration.filterSockets = true;
  configuration.filterDataProviderBundleIdentifier = "com.korvane.vantrykey.filter";
  if (state) {
    configuration.vendorConfiguration = StateRecord::writing(*state, std::nullopt);
  }
  return {configuration, "Vantrykey", isEnabled};
}

// A model on a fake store and a fake extension manager, with its log and telemetry recorded.
class ModelTest : public testing::Test {
 protected:
  FakeFilterConfigurationStore store;
  FakeSystemExtensionManager extensions;
  RecordingTelemetry telemetry;
  std::shared_ptr<RecordingLogSink> log = std::make_shared<RecordingLogSink>();
  VantryModel model{store, nullptr, extensions, telemetry.channel(), log};

  // Coroutines still waiting for the loop would outlive the test.
  void TearDown() override { settle(); }

  void settle() { drainModel(model); }

  bool commit(const Edit& edit) {
    auto result = model.perform(edit);
    return QCoro::waitFor(result);
  }

  std::vector<std::string> appLog() const { return log->messages("app"); }

  // The state the store keeps, as the filter would read it.
  StateRecord::Reading storedRecord() const {
    return StateRecord::read(store.stored.providerConfiguration->vendorConfiguration);
  }
};

}  // namespace vantry
