/*
 * Plays an updater's part towards Updates and checks when an offered update is installed, how the
 * can-check flag is followed and which errors are reported. An offer installs at once if no window
 * is open; otherwise it starts a wait that looks again every two seconds, and a button action can
 * cut that wait short. However these meet, one offer is installed at most once. Time is virtual,
 * so waits end only when a test advances the clock, and the clock's count of sleepers shows
 * whether a wait is pending.
 */
#include "Vantrykey/Updates.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "Vantrykey/PackageManagedUpdater.hpp"
#include "tests/Support/RecordingLogSink.hpp"
#include "tests/Support/VirtualClock.hpp"
#include "tests/Vantrykey/FakeUpdater.hpp"
#include "tests/Vantrykey/RecordingTelemetry.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;

class UpdatesTest : public testing::Test {
 protected:
  UpdatesTest() {
    auto fake = std::make_unique<FakeUpdater>();
    // `updates` takes ownership of the fake, so this plain pointer is good only while the fake
    // stays attached.
    updater = fake.get();
    updates.attach(std::move(fake));
  }

  VirtualClock clock;
  bool windowOpen = false;
  RecordingTelemetry telemetry;
  std::shared_ptr<RecordingLogSink> log = std::make_shared<RecordingLogSink>();
  // The lambda reads `windowOpen` at each call, so a test can close the window in the middle of a
  // wait. Being declared after the clock, the flag and the telemetry, `updates` is destroyed
  // before them.
  Updates updates{clock, [this] { return windowOpen; }, telemetry.channel(), log};
  FakeUpdater* updater = nullptr;

  std::vector<std::string> updatesLog() const { return log->messages("updates"); }
};

TEST_F(UpdatesTest, FollowsTheCanCheckFlagFromTheStart) {
  EXPECT_TRUE(updates.canCheck());
  QSignalSpy changes(&updates, &Updates::canCheckChanged);
  updater->setCanCheck(false);
  // Repeating the same value emits no second signal, hence the count of one.
  updater->setCanCheck(false);
  EXPECT_FALSE(updates.canCheck());
  EXPECT_EQ(changes.count(), 1);
  updates.checkForUpdates();
  EXPECT_EQ(updater->userChecks, 1);
}

TEST_F(UpdatesTest, InstallsAtOnceWhenNoWindowIsOpen) {
  EXPECT_TRUE(updater->offerInstallOnQuit());
  EXPECT_EQ(updater->installs, 1);
  EXPECT_FALSE(updates.hasInstallNow());
  EXPECT_THAT(updatesLog(), ElementsAre("installing the update and relaunching"));
}

TEST_F(UpdatesTest, WaitsForTheLastWindowToCloseCheckingEveryTwoSeconds) {
  windowOpen = true;
  updater->offerInstallOnQuit();
  EXPECT_TRUE(updates.hasInstallNow());
  clock.advance(10s);
  EXPECT_EQ(updater->installs, 0);
  windowOpen = false;
  // The looks at 2, 4, 6, 8 and 10 seconds found the window open. The next is due at 12 seconds,
  // so nothing happens at 11.999 and the last millisecond installs.
  clock.advance(1999ms);
  EXPECT_EQ(updater->installs, 0);
  clock.advance(1ms);
  EXPECT_EQ(updater->installs, 1);
  EXPECT_THAT(updatesLog(), ElementsAre("update ready, waiting for the open windows to close",
                                        "installing the update and relaunching"));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(UpdatesTest, TheButtonInstallsOnceAndCancelsTheWait) {
  windowOpen = true;
  QSignalSpy changes(&updates, &Updates::installNowChanged);
  updater->offerInstallOnQuit();
  const auto action = updates.installNow();
  action();
  action();
  updates.installUpdate();
  EXPECT_EQ(updater->installs, 1);
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_EQ(changes.count(), 2);  // offered, then installed
  clock.advance(1min);
  EXPECT_EQ(updater->installs, 1);
}

TEST_F(UpdatesTest, ALaterOfferReplacesTheWaitAndAGoneComponentInstallsNothing) {
  windowOpen = true;
  updater->offerInstallOnQuit();
  clock.advance(1s);
  updater->offerInstallOnQuit();
  // The second offer ends the first wait instead of adding one, and the two seconds count from it:
  // the next look is at 3 seconds, not 2.
  EXPECT_EQ(clock.sleepers(), 1u);
  auto action = updates.installNow();

  auto other = std::make_unique<Updates>(clock, [] { return true; });
  auto otherUpdater = std::make_unique<FakeUpdater>();
  auto* rawOther = otherUpdater.get();
  other->attach(std::move(otherUpdater));
  rawOther->offerInstallOnQuit();
  auto orphaned = other->installNow();
  other.reset();
  // The action outlives its component and must then do nothing; that component's wait has gone as
  // well, leaving one sleeper.
  orphaned();
  EXPECT_EQ(clock.sleepers(), 1u);

  windowOpen = false;
  clock.advance(2s);
  EXPECT_EQ(updater->installs, 1);
  // An action fetched before the timed installation has no effect after it.
  action();
  EXPECT_EQ(updater->installs, 1);
}

TEST_F(UpdatesTest, ReportsOnlyUnexpectedUpdaterErrors) {
  const auto error = [](std::string domain, std::int64_t code,
                        std::shared_ptr<const UpdateError> underlying = nullptr) {
    return UpdateError{std::move(domain), code, std::move(underlying)};
  };
  // Nests three errors: the updater's download failure, a "vantry.posix" error and the deepest
  // one. The two chains below differ only in the deepest domain, so the verdict depends on
  // following the underlying errors to the end.
  const auto chain = [&](std::string deepest) {
    auto inner = std::make_shared<UpdateError>(error(deepest, -1009));
    auto middle = std::make_shared<UpdateError>(error("vantry.posix", 5, inner));
    return error(std::string(UpdateError::updaterDomain), UpdaterErrorCode::downloadFailed, middle);
  };
  struct Row {
    std::optional<UpdateError> error;
    bool reported;
  };
  const std::string updaterDomain(UpdateError::updaterDomain);
  // Unexpected means an error of the updater's own domain that is neither one of the three
  // ordinary outcomes nor caused by URL loading. An error of another domain is not reported,
  // whatever its code.
  const std::vector<Row> rows{
      {std::nullopt, false},
      {error(updaterDomain, UpdaterErrorCode::noUpdateAvailable), false},
      {error(updaterDomain, UpdaterErrorCode::installationCancelled), false},
      {error(updaterDomain, UpdaterErrorCode::installationAuthorisedLater), false},
      {chain(std::string(UpdateError::urlLoadingDomain)), false},
      {chain("vantry.posix"), true},
      {error("vantry.other", 3000), false},
      {error(updaterDomain, -3000), true},
  };
  for (const auto& row : rows) {
    log->clear();
    telemetry.failures.clear();
    updater->finishCycle(row.error);
    if (row.reported) {
      EXPECT_THAT(telemetry.failures, ElementsAre(Failure::updateFailed));
      EXPECT_THAT(
          log->entries(),
          ElementsAre(LogEntry{LogLevel::error, "com.korvane.vantrykey", "updates",
                               "update framework error " + std::to_string(row.error->code)}));
    } else {
      EXPECT_THAT(telemetry.failures, IsEmpty());
      EXPECT_THAT(log->entries(), IsEmpty());
    }
  }
}

TEST(PackageManagedUpdater, NeverLetsTheUserCheck) {
  VirtualClock clock;
  Updates updates(clock, [] { return false; });
  updates.attach(std::make_unique<PackageManagedUpdater>());
  EXPECT_FALSE(updates.canCheck());
}

}  // namespace
}  // namespace vantry
