#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>

#include "Platform/ContentFilter/ConfigurationFile.hpp"
#include "Platform/ContentFilter/PlistConfigurationStore.hpp"
#include "Platform/Log/RecordingLogSink.hpp"
#include "Vantrykey/MainThread.hpp"
#include "Vantrykey/VantryModel.hpp"
#include "tests/Vantrykey/FakeSystemExtensionManager.hpp"
#include "tests/Vantrykey/RecordingTelemetry.hpp"
#include "tests/VantrykeyIntegration/FilterProcess.hpp"

namespace vantry {
namespace {

// The filter's state line, as it reaches standard error.
std::string stateLine(std::string_view from, bool locked, std::size_t domains) {
  return fmt::format("com.korvane.vantrykey state: state from={} locked={} agents=false domains={}",
                     from, locked ? "true" : "false", domains);
}

// The model on the real store in a temporary directory, and the real filter program on the same
// directory in a process of its own, as the application and its filter run.
class ModelWithFilterProcess : public testing::Test {
 protected:
  static constexpr int timeout = FilterProcess::timeoutMilliseconds;

  QTemporaryDir directory;
  FilterProcess filter{directory.path()};
  PlistConfigurationStore store{directory.path().toStdString(), mainThreadExecutor()};
  FakeSystemExtensionManager extensions;
  RecordingTelemetry telemetry;
  VantryModel model{store, extensions, telemetry.channel(), std::make_shared<RecordingLogSink>()};

  // The filter runs on a store never set up; the model starts, and the activation's success
  // makes it set the filter up.
  void SetUp() override {
    ASSERT_TRUE(directory.isValid());
    ASSERT_TRUE(filter.isRunning()) << "could not start " << VANTRY_FILTER_PROGRAM;
    ASSERT_TRUE(filter.waitForLine(stateLine("absent", false, 3)));
    model.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.stored().isAbsent(); }, timeout));
    extensions.delegate()->requestDidFinish(SystemExtensionRequestDelegate::completed);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.stored().present() != nullptr; }, timeout));
  }

  // The store must not go while loads that change notifications brought are still running; the
  // filter must end cleanly.
  void TearDown() override {
    awaitChangeNotifications();
    drain();
    EXPECT_TRUE(filter.stop());
  }

  // Runs the main loop until the notifications of every change made so far have come. They come
  // in order, so once the one for a rewrite of the file made now has come, so have the earlier
  // ones, and the loads they brought are on the model's chain.
  void awaitChangeNotifications() {
    bool notified = false;
    const Observation observation = store.observeConfigurationChanges([&] { notified = true; });
    const std::filesystem::path file =
        std::filesystem::path(directory.path().toStdString()) / ConfigurationFile::fileName;
    const std::filesystem::path copy = file.string() + ".copy";
    std::filesystem::copy_file(file, copy);
    std::filesystem::rename(copy, file);
    EXPECT_TRUE(QTest::qWaitFor([&] { return notified; }, timeout));
  }

  // Runs the main loop until everything queued on the model's chain so far has run.
  void drain() {
    QCoreApplication::processEvents();
    OneShot<bool> drained;
    model.enqueue([drained]() -> QCoro::Task<> {
      drained.fulfil(true);
      co_return;
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return drained.isFulfilled(); }, timeout));
    QCoreApplication::processEvents();
  }

  bool perform(const Edit& edit) {
    auto result = model.perform(edit);
    return QCoro::waitFor(result);
  }

  const VantryState* modelState() const {
    const auto* present = model.stored().present();
    return present ? &present->state : nullptr;
  }
};

TEST_F(ModelWithFilterProcess, EditsCommittedByTheModelReachTheFilter) {
  ASSERT_TRUE(perform(Edit::add(*Domain::make("example.com"))));
  EXPECT_TRUE(filter.waitForLine(stateLine("stored", false, 4)));
  ASSERT_TRUE(perform(Edit::lock(700000000.0, Challenge::random())));
  EXPECT_TRUE(filter.waitForLine(stateLine("stored", true, 4)));
}

TEST_F(ModelWithFilterProcess, AChangeSavedByAnotherProcessReachesTheModelAndTheFilter) {
  ASSERT_TRUE(perform(Edit::lock(700000000.0, Challenge::random())));
  drain();

  QProcess writer;
  writer.start(VANTRY_STORE_WRITER, {directory.path(), "writer.example"});
  ASSERT_TRUE(writer.waitForFinished(timeout)) << "the writer did not finish";
  ASSERT_EQ(writer.exitStatus(), QProcess::NormalExit);
  ASSERT_EQ(writer.exitCode(), 0) << writer.readAllStandardError().toStdString();

  // Nothing the test does makes the model load: only a change notification can tell it.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return modelState() && modelState()->blocklist().matches("writer.example"); },
      timeout));
  ASSERT_NE(modelState(), nullptr);
  EXPECT_TRUE(modelState()->lock().isLocked());
  EXPECT_EQ(modelState()->blocklist().size(), 4u);
  EXPECT_TRUE(filter.waitForLine(stateLine("stored", true, 4)));
}

}  // namespace
}  // namespace vantry
