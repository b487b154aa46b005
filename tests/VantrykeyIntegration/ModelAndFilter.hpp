#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <memory>

#include "Platform/ContentFilter/ConfigurationFile.hpp"
#include "Platform/ContentFilter/PlistConfigurationStore.hpp"
#include "VantryStore/ServiceConfigurationStore.hpp"
#include "VantryStore/StoreConnection.hpp"
#include "Vantrykey/MainThread.hpp"
#include "Vantrykey/VantryModel.hpp"
#include "tests/Support/RecordingLogSink.hpp"
#include "tests/Vantrykey/FakeSystemExtensionManager.hpp"
#include "tests/Vantrykey/RecordingTelemetry.hpp"
#include "tests/VantrykeyIntegration/FilterProcess.hpp"

namespace vantry {

// The filter's state line, as it reaches standard error.
inline std::string stateLine(std::string_view from, bool locked, std::size_t domains) {
  return fmt::format("com.korvane.vantrykey state: state from={} locked={} agents=false domains={}",
                     from, locked ? "true" : "false", domains);
}

// Where the state is kept: the user's own property-list store, or the store service that the
// filter runs as the system service does.
enum class Keeper { userFile, service };

// The model on the real store, and the real filter program on the same store in a process of its
// own, as the application and its filter run.
class ModelAndFilter : public ::testing::Test {
 protected:
  static constexpr int timeout = FilterProcess::timeoutMilliseconds;

  explicit ModelAndFilter(Keeper keeper) : keeper_(keeper) {}

  const Keeper keeper_;  // first: the members below depend on it
  QTemporaryDir directory;
  std::filesystem::path storeDirectory =
      std::filesystem::path(directory.path().toStdString()) / "state";
  std::filesystem::path socket =
      std::filesystem::path(directory.path().toStdString()) / "store.sock";
  FilterProcess filter{
      QString::fromStdString(storeDirectory.string()),
      keeper_ == Keeper::service ? QString::fromStdString(socket.string()) : QString()};
  std::unique_ptr<FilterConfigurationStore> store;
  FakeSystemExtensionManager extensions;
  RecordingTelemetry telemetry;
  std::shared_ptr<RecordingLogSink> log = std::make_shared<RecordingLogSink>();
  std::unique_ptr<VantryModel> model;

  // The filter runs on a store never set up; the model starts, and the activation's success
  // makes it set the filter up.
  void SetUp() override {
    ASSERT_TRUE(directory.isValid());
    ASSERT_TRUE(filter.isRunning()) << "could not start " << VANTRY_FILTER_PROGRAM;
    ASSERT_TRUE(filter.waitForLine(stateLine("absent", false, 3)));
    if (keeper_ == Keeper::service) {
      ASSERT_TRUE(
          QTest::qWaitFor([&] { return ServiceConfigurationStore::isServing(socket); }, timeout));
      store = std::make_unique<ServiceConfigurationStore>(socket, mainThreadExecutor());
    } else {
      store = std::make_unique<PlistConfigurationStore>(storeDirectory, mainThreadExecutor());
    }
    model = std::make_unique<VantryModel>(*store, dynamic_cast<EditingStore*>(store.get()),
                                          extensions, telemetry.channel(), log);
    model->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->stored().isAbsent(); }, timeout));
    extensions.delegate()->requestDidFinish(SystemExtensionRequestDelegate::completed);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->stored().present() != nullptr; }, timeout));
  }

  // The store must not go while loads that change notifications brought are still running; the
  // filter must end cleanly.
  void TearDown() override {
    if (model) {
      awaitChangeNotifications();
      drain();
    }
    EXPECT_TRUE(filter.stop());
  }

  // Runs the main loop until the notifications of every change made so far have come. They come
  // in order, so once the one for a change made now has come, so have the earlier ones, and the
  // loads they brought are on the model's chain.
  void awaitChangeNotifications() {
    bool notified = false;
    const Observation observation = store->observeConfigurationChanges([&] { notified = true; });
    if (keeper_ == Keeper::service) {
      auto connection = StoreConnection::open(socket);
      ASSERT_TRUE(std::holds_alternative<StoreConnection>(connection));
      const nlohmann::json settle{{"request", "edit"},
                                  {"edit", {{"case", "add"}, {"domain", "settle.example"}}}};
      ASSERT_TRUE(std::holds_alternative<nlohmann::json>(
          std::get<StoreConnection>(connection).request(settle)));
    } else {
      const auto file = storeDirectory / ConfigurationFile::fileName;
      const std::filesystem::path copy = file.string() + ".copy";
      std::filesystem::copy_file(file, copy);
      std::filesystem::rename(copy, file);
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return notified; }, timeout));
  }

  // Runs the main loop until everything queued on the model's chain so far has run.
  void drain() {
    QCoreApplication::processEvents();
    OneShot<bool> drained;
    model->enqueue([drained]() -> QCoro::Task<> {
      drained.fulfil(true);
      co_return;
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return drained.isFulfilled(); }, timeout));
    QCoreApplication::processEvents();
  }

  bool perform(const Edit& edit, std::optional<SignedChange> proof = std::nullopt) {
    auto result = model->perform(edit, std::move(proof));
    return QCoro::waitFor(result);
  }

  const VantryState* modelState() const {
    const auto* present = model->stored().present();
    return present ? &present->state : nullptr;
  }
};

}  // namespace vantry
