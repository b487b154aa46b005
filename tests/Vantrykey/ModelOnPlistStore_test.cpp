/*
 * Takes one model through start-up with nothing stored, a completed activation, an edit of its own
 * and a change saved by another store. Loads, saves and notifications finish on the event loop, so
 * each step waits until the one before it shows. The order matters: the edit needs the
 * configuration that follows the activation, and the lock is applied to the state the edit left.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>

#include "Platform/ContentFilter/PlistConfigurationStore.hpp"
#include "VantryCore/StateRecord.hpp"
#include "Vantrykey/MainThread.hpp"
#include "Vantrykey/StoreOperations.hpp"
#include "Vantrykey/VantryModel.hpp"
#include "tests/Support/RecordingLogSink.hpp"
#include "tests/Vantrykey/FakeSystemExtensionManager.hpp"
#include "tests/Vantrykey/RecordingTelemetry.hpp"

namespace vantry {
namespace {

// The model on the real store in a temporary directory, with a second store on the same
// directory in the part of another writer (as the filter and a second application would be).
TEST(ModelOnPlistStore, EditsReachTheFileAndOutsideChangesReachTheModel) {
  QTemporaryDir directory;
  const std::filesystem::path path = directory.path().toStdString();
  PlistConfigurationStore store(path, mainThreadExecutor());
  PlistConfigurationStore other(path, mainThreadExecutor());
  FakeSystemExtensionManager extensions;
  RecordingTelemetry telemetry;
  auto log = std::make_shared<RecordingLogSink>();
  VantryModel model(store, nullptr, extensions, telemetry.channel(), log);

  model.start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return model.stored().isAbsent(); }, 5000));
  // The fake manager answers nothing by itself, so the test completes the request that the model
  // has submitted by now.
  extensions.delegate()->requestDidFinish(SystemExtensionRequestDelegate::completed);
  ASSERT_TRUE(QTest::qWaitFor([&] { return model.stored().present() != nullptr; }, 5000));
  EXPECT_EQ(model.filterStatus(), FilterStatus::on());

  auto added = model.perform(Edit::add(*Domain::make("example.com")));
  ASSERT_TRUE(QCoro::waitFor(added));
  auto loaded = loadFromPreferences(other);
  ASSERT_EQ(QCoro::waitFor(loaded), std::nullopt);
  const auto reading = StateRecord::read(other.providerConfiguration()->vendorConfiguration);
  ASSERT_NE(reading.validState(), nullptr);
  EXPECT_TRUE(reading.validState()->blocklist().matches("www.example.com"));

  auto configuration = *other.providerConfiguration();
  // applying gives a variant, and std::get throws if the lock was refused, which ends the test
  // here.
  const auto locked =
      std::get<VantryState>(reading.validState()->applying(Edit::lock(500.0, Challenge::random())));
  configuration.vendorConfiguration =
      StateRecord::writing(locked, std::move(configuration.vendorConfiguration));
  other.setProviderConfiguration(configuration);
  auto saved = saveToPreferences(other);
  ASSERT_EQ(QCoro::waitFor(saved), std::nullopt);
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return model.stored() == StoredState::present(locked, true); }, 5000));

  // Let the loads the notifications brought finish before the stores go.
  OneShot<bool> drained;
  // The task fulfils its own copy of `drained`, and the copy outside sees it.
  model.enqueue([drained]() -> QCoro::Task<> {
    drained.fulfil(true);
    co_return;
  });
  EXPECT_TRUE(QTest::qWaitFor([&] { return drained.isFulfilled(); }, 5000));
  QCoreApplication::processEvents();
}

}  // namespace
}  // namespace vantry
