/*
 * Drives a VantryModel through a fake configuration store, a fake extension manager and recording
 * telemetry, and checks the state it shows, what it writes, logs and reports. A test plants the
 * store's contents before start(), because start() brings the first load, and calls settle()
 * before it reads results that pass through the model's chain of queued operations. Activation
 * answers come in through the delegate that the extension manager holds. Failures are planted in
 * the store one load or save at a time, so their place relative to the queued operations decides
 * which operation they hit.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "tests/Vantrykey/ModelFixture.hpp"

namespace vantry {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Folds the additions one by one over the initial state, so the result holds the default domains
// as well as the named ones. std::get throws if an edit yields anything but a new state, which
// makes a bad name list fail the test that uses it.
VantryState unlockedWith(std::vector<std::string_view> names) {
  Blocklist blocklist = Blocklist::defaults();
  VantryState state = VantryState::initial();
  for (auto name : names) {
    state = std::get<VantryState>(state.applying(Edit::add(domain(name))));
  }
  return state;
}

// The time 1000 and challenge 7 matter to callers: a second lock has to use other values, such as
// 2000 and challenge 8, to show that the first lock stays.
VantryState lockedState() {
  return std::get<VantryState>(VantryState::initial().applying(Edit::lock(1000.0, challenge(7))));
}

// The rows fix the precedence. A failure, a needed approval or a needed reboot decides the status
// whatever is stored. For pending and activated the stored state decides: not loaded gives
// checking, and present gives on or off by its enabled flag. Absent is where the two differ:
// checking while pending, off once activated.
TEST(FilterStatus, DerivesFromActivationThenConfiguration) {
  const auto present = [](bool enabled) {
    return StoredState::present(VantryState::initial(), enabled);
  };
  struct Row {
    ActivationStatus activation;
    StoredState stored;
    FilterStatus expected;
  };
  const std::vector<Row> rows{
      {ActivationStatus::failed("boom (3)"), present(true), FilterStatus::failed("boom (3)")},
      {ActivationStatus::needsApproval(), StoredState::notLoaded(), FilterStatus::needsApproval()},
      {ActivationStatus::needsReboot(), present(true), FilterStatus::needsReboot()},
      {ActivationStatus::pending(), StoredState::notLoaded(), FilterStatus::checking()},
      {ActivationStatus::activated(), StoredState::notLoaded(), FilterStatus::checking()},
      {ActivationStatus::pending(), StoredState::absent(), FilterStatus::checking()},
      {ActivationStatus::activated(), StoredState::absent(), FilterStatus::off()},
      {ActivationStatus::pending(), present(true), FilterStatus::on()},
      {ActivationStatus::activated(), present(false), FilterStatus::off()},
  };
  for (const auto& row : rows) {
    // The number printed on failure tells the kind of activation, not the row: pending and
    // activated stand in three rows each, so the stored state is needed to tell those apart.
    EXPECT_EQ(FilterStatus::of(row.activation, row.stored), row.expected)
        << static_cast<int>(row.activation.which());
  }
}

// Only the completed answer makes the model write here: before it, the absent configuration is
// merely read and the status stays at checking.
TEST_F(ModelTest, FirstInstallCreatesTheFilterConfigurationWithoutARecord) {
  model.start();
  settle();
  EXPECT_TRUE(model.stored().isAbsent());
  EXPECT_EQ(model.filterStatus(), FilterStatus::checking());
  ASSERT_EQ(extensions.requests.size(), 1u);
  EXPECT_EQ(extensions.requests[0].bundleIdentifier, "com.korvane.vantrykey.filter");

  extensions.delegate()->requestDidFinish(SystemExtensionRequestDelegate::completed);
  settle();

  // Stops the test here if nothing was saved, since the next line dereferences the optional.
  ASSERT_TRUE(store.stored.providerConfiguration);
  const auto& saved = *store.stored.providerConfiguration;
  EXPECT_TRUE(saved.filterSockets);
  EXPECT_FALSE(saved.filterPackets);
  EXPECT_EQ(saved.filterDataProviderBundleIdentifier, "com.korvane.vantrykey.filter");
  // No state record is written at first install. The model still shows the initial state below,
  // because a configuration without a record reads as that state.
  EXPECT_FALSE(saved.vendorConfiguration);
  EXPECT_EQ(store.stored.localizedDescription, "Vantrykey");
  EXPECT_TRUE(store.stored.isEnabled);
  EXPECT_EQ(model.stored(), StoredState::present(VantryState::initial(), true));
  EXPECT_EQ(model.filterStatus(), FilterStatus::on());
  EXPECT_THAT(appLog(), ElementsAre("activation: completed", "filter enabled on first install"));
  EXPECT_THAT(
      telemetry.events,
      ElementsAre(ProductEvent::filterActivation(ProductEvent::FilterActivation::activated)));
}

// An activation that completes must not be taken for a first install when a configuration exists,
// or each completion would switch a filter back on that the user had turned off.
TEST_F(ModelTest, ActivationOnAnExistingConfigurationWritesNothingAndKeepsASwitchedOffFilterOff) {
  store.stored = configured(unlockedWith({"example.com"}), false);
  model.start();
  settle();
  // Plants a visible failure message before the answers arrive. A good load clears lastFailure, so
  // finding the same message afterwards shows that the answers neither cleared nor replaced it.
  store.failNextLoad("disk on fire");
  model.enqueue([this] { return model.load(); });
  settle();
  const auto failure = model.lastFailure();
  ASSERT_TRUE(failure);

  for (int answer = 0; answer < 2; ++answer) {
    extensions.delegate()->requestDidFinish(SystemExtensionRequestDelegate::completed);
    settle();
  }
  EXPECT_EQ(store.saves, 0);
  EXPECT_FALSE(store.stored.isEnabled);
  EXPECT_EQ(model.filterStatus(), FilterStatus::off());
  EXPECT_EQ(model.lastFailure(), failure);
  // Both answers are reported, although the second leaves the status as it was.
  EXPECT_EQ(telemetry.events.size(), 2u);
}

TEST_F(ModelTest, ActivationAnswersSetTheStatusAndReportEachAnswer) {
  model.start();
  settle();
  // The spies are attached after the first load has settled, so the counts below cover only the
  // delegate's answers.
  QSignalSpy activationSignals(&model, &VantryModel::activationStatusChanged);
  QSignalSpy statusSignals(&model, &VantryModel::filterStatusChanged);
  auto delegate = extensions.delegate();

  delegate->requestNeedsUserApproval();
  delegate->requestNeedsUserApproval();
  EXPECT_EQ(model.filterStatus(), FilterStatus::needsApproval());
  delegate->requestDidFinish(SystemExtensionRequestDelegate::willCompleteAfterReboot);
  EXPECT_EQ(model.filterStatus(), FilterStatus::needsReboot());
  // The shown text joins the description and the code, so code 4 becomes "The extension is broken.
  // (4)". The status is checked without settle() because the answers take effect within the
  // delegate call.
  delegate->requestDidFail(PlatformError{"The extension is broken.", 4});
  EXPECT_EQ(model.filterStatus(), FilterStatus::failed("The extension is broken. (4)"));
  delegate->requestDidFinish(9);
  EXPECT_EQ(model.filterStatus(), FilterStatus::failed("Unknown activation result 9"));

  EXPECT_EQ(activationSignals.count(), 4);  // the repeated approval changes nothing
  EXPECT_EQ(statusSignals.count(), 4);
  using A = ProductEvent::FilterActivation;
  // Telemetry counts answers, not changes: five answers give five events but four signals. The
  // error and the unknown result 9 both count as failed, and both also appear in the failures
  // below.
  EXPECT_THAT(telemetry.events, ElementsAre(ProductEvent::filterActivation(A::needsApproval),
                                            ProductEvent::filterActivation(A::needsApproval),
                                            ProductEvent::filterActivation(A::needsReboot),
                                            ProductEvent::filterActivation(A::failed),
                                            ProductEvent::filterActivation(A::failed)));
  EXPECT_THAT(telemetry.failures,
              ElementsAre(Failure::activationFailed, Failure::activationFailed));
}

// With nothing stored, the completed answer leads to a save, and the planted failure hits that
// one. The same text has to reach lastFailure and the last log entry.
TEST_F(ModelTest, FirstInstallSaveFailureIsShownAndReported) {
  model.start();
  settle();
  store.failNextSave("no permission");
  extensions.delegate()->requestDidFinish(SystemExtensionRequestDelegate::completed);
  settle();
  EXPECT_EQ(model.lastFailure(), "Could not turn on the filter: no permission");
  EXPECT_THAT(telemetry.failures, ElementsAre(Failure::filterEnableFailed));
  EXPECT_EQ(log->entries().back(), (LogEntry{LogLevel::error, "com.korvane.vantrykey", "app",
                                             "Could not turn on the filter: no permission"}));
}

TEST_F(ModelTest, CommitSavesTheEditLogsItAndReportsLocking) {
  store.stored = configured(std::nullopt);
  model.start();
  settle();
  EXPECT_EQ(model.stored(), StoredState::present(VantryState::initial(), true));

  EXPECT_TRUE(commit(Edit::add(domain("example.com"))));
  EXPECT_EQ(storedRecord(), StateRecord::Reading::valid(unlockedWith({"example.com"})));
  EXPECT_TRUE(commit(Edit::lock(1000.0, challenge(7))));
  settle();
  // The expected state is computed by applying the same two edits directly, without the model, so
  // the model's view and the saved record are each compared with an independent result.
  const auto expected = std::get<VantryState>(
      unlockedWith({"example.com"}).applying(Edit::lock(1000.0, challenge(7))));
  EXPECT_EQ(model.stored(), StoredState::present(expected, true));
  EXPECT_EQ(storedRecord(), StateRecord::Reading::valid(expected));
  EXPECT_THAT(appLog(),
              ElementsAre("saved add(domain: example.com)",
                          "saved lock(at: 1000, challenge: " + challenge(7).base64URL() + ")"));
  // Only the lock is a product event; adding a domain leaves its trace in the log alone.
  EXPECT_THAT(telemetry.events, ElementsAre(ProductEvent::locked()));
}

// All three edits return false, but only the refused removal is logged; the two that change
// nothing stay silent. The load failure planted first shows that none of them clears an earlier
// message.
TEST_F(ModelTest, EditsThatChangeNothingOrAreRefusedWriteNothing) {
  store.stored = configured(lockedState());
  model.start();
  settle();
  store.failNextLoad("busy");
  model.enqueue([this] { return model.load(); });
  settle();
  // Removes the line of the failed load, so that appLog() holds only what the commits write. The
  // telemetry is not cleared and still has that failure at the end.
  log->clear();

  EXPECT_FALSE(commit(Edit::lock(2000.0, challenge(8))));                    // already locked
  EXPECT_FALSE(commit(Edit::add(*Blocklist::defaults().sorted().begin())));  // already listed
  EXPECT_THAT(appLog(), IsEmpty());
  EXPECT_FALSE(commit(Edit::remove(*Blocklist::defaults().sorted().begin())));
  EXPECT_EQ(store.saves, 0);
  EXPECT_THAT(appLog(), ElementsAre("refused remove(domain: " +
                                    Blocklist::defaults().sorted().begin()->name() +
                                    "): loosensWhileLocked"));
  EXPECT_EQ(model.lastFailure(), "Could not read the filter settings: busy");
  EXPECT_THAT(telemetry.failures, ElementsAre(Failure::filterLoadFailed));
}

TEST_F(ModelTest, TheChainRunsOneOperationAtATimeInOrder) {
  store.stored = configured(std::nullopt);
  model.start();
  settle();
  store.holdCompletions();

  model.enqueue([this]() -> QCoro::Task<> { co_await model.commit(Edit::add(domain("a.com"))); });
  model.enqueue([this]() -> QCoro::Task<> { co_await model.commit(Edit::add(domain("b.com"))); });
  auto third = model.perform(Edit::add(domain("c.com")));
  EXPECT_EQ(store.loads, 1);  // enqueue returns at once; nothing runs inside it
  QCoreApplication::processEvents();

  // Each operation waits on the store; the next starts only when it has completed.
  std::vector<int> loadsSeen;
  // One held completion per pass is the proof of order: were two operations running at once, both
  // would wait on the store and the count would be 2. The loop ends when no operation is waiting
  // any more.
  while (store.heldCompletions() > 0) {
    EXPECT_EQ(store.heldCompletions(), 1u);
    // Holds in the second pass only. The first pass released a.com's load, so now its save is
    // under way and already counted, and loadsSeen has one entry. Planted earlier, the failure
    // would hit a.com's save instead of b.com's.
    if (store.saves == 1 && loadsSeen.size() == 1) {
      store.failNextSave("full disk");  // the next save is b.com's
    }
    loadsSeen.push_back(store.loads);
    store.releaseCompletion();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
  }
  // Checked first because waitFor on an unfinished task would block; here it only fetches the
  // result.
  ASSERT_TRUE(third.isReady());
  EXPECT_TRUE(QCoro::waitFor(third));
  EXPECT_EQ(loadsSeen.front(), 2);
  // a.com saved; b.com's save failed; c.com is applied to the state a.com's save left.
  EXPECT_EQ(storedRecord(), StateRecord::Reading::valid(unlockedWith({"a.com", "c.com"})));
  // The message of b.com's failed save is gone because c.com's later save succeeded. The log and
  // the telemetry keep the failure.
  EXPECT_EQ(model.lastFailure(), std::nullopt);
  EXPECT_THAT(appLog(),
              ElementsAre("saved add(domain: a.com)", "Could not save the change: full disk",
                          "saved add(domain: c.com)"));
  EXPECT_THAT(telemetry.failures, ElementsAre(Failure::filterSaveFailed));
}

TEST_F(ModelTest, CommitFailuresReloadFirstThenShowTheirMessage) {
  struct Row {
    const char* name;
    bool configured;
    std::optional<std::string> loadError;
    std::optional<std::string> saveError;
    std::string message;
    std::vector<Failure> failures;
  };
  // The row without a configuration expects no telemetry failure: its message is shown and logged
  // like the others, but not reported.
  const std::vector<Row> rows{
      {"not set up", false, {}, {}, "Could not save the change: The filter is not set up yet.", {}},
      {"load fails",
       true,
       "locked file",
       {},
       "Could not save the change: locked file",
       {Failure::filterSaveFailed}},
      {"save fails",
       true,
       {},
       "read-only",
       "Could not save the change: read-only",
       {Failure::filterSaveFailed}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeFilterConfigurationStore rowStore;
    RecordingTelemetry rowTelemetry;
    if (row.configured) {
      rowStore.stored = configured(unlockedWith({"x.com"}));
    }
    // Each row has its own store, telemetry and model, so counts and failures start from zero. The
    // model is never started, or its first load would add to the two counted below. The log is
    // shared between rows, which is why only its last entry is checked.
    VantryModel rowModel(rowStore, nullptr, extensions, rowTelemetry.channel(), log);
    if (row.loadError) {
      rowStore.failNextLoad(*row.loadError);
    }
    if (row.saveError) {
      rowStore.failNextSave(*row.saveError);
    }
    auto result = rowModel.perform(Edit::add(domain("y.com")));
    EXPECT_FALSE(QCoro::waitFor(result));
    EXPECT_EQ(rowModel.lastFailure(), row.message);
    EXPECT_EQ(rowTelemetry.failures, row.failures);
    EXPECT_EQ(rowStore.loads, 2);  // the commit's own load and the reload after the failure
    EXPECT_EQ(log->entries().back().level, LogLevel::error);
    EXPECT_EQ(log->entries().back().message, row.message);
    // The reload leaves the model with what the store really holds: x.com without the y.com that
    // could not be saved. The model had loaded nothing before the commit, so this state comes from
    // the store.
    if (row.configured) {
      EXPECT_EQ(rowModel.stored(), StoredState::present(unlockedWith({"x.com"}), true));
    } else {
      EXPECT_TRUE(rowModel.stored().isAbsent());
    }
    // Lets posted events run while this row's store and model still exist; both are destroyed when
    // the iteration ends.
    QCoreApplication::processEvents();
  }
}

TEST_F(ModelTest, ALoadFailureKeepsTheStoredStateAndIsReported) {
  store.stored = configured(unlockedWith({"x.com"}));
  model.start();
  settle();
  // Attached after the first load, so a count of zero means the failed load itself announced no
  // change.
  QSignalSpy storedSignals(&model, &VantryModel::storedChanged);
  store.failNextLoad("gone");
  model.enqueue([this] { return model.load(); });
  settle();
  EXPECT_EQ(model.stored(), StoredState::present(unlockedWith({"x.com"}), true));
  EXPECT_EQ(storedSignals.count(), 0);
  EXPECT_EQ(model.lastFailure(), "Could not read the filter settings: gone");
  EXPECT_THAT(telemetry.failures, ElementsAre(Failure::filterLoadFailed));
  model.enqueue([this] { return model.load(); });
  settle();
  EXPECT_EQ(model.lastFailure(), std::nullopt);
}

// A filter configuration whose record reads as a property list but not as a state.
FakeFilterConfigurationStore::Contents corruptlyConfigured() {
  auto contents = configured(std::nullopt);
  // The key holds a string where the record should be data, which gives the reason "value is a
  // string, not data" that the messages below quote.
  contents.providerConfiguration->vendorConfiguration =
      VendorDictionary{{"vantry.state", PropertyList("not data")}};
  return contents;
}

// The advice at the end depends on who keeps the store. This text is for a store with byService
// unset; with it set, the advice names sudo and leaves out repairing the file.
const std::string refusedOverCorruption =
    "Could not save the change: The stored state is unreadable (value is a string, not data). "
    "Switch the filter off with vantryctl filter off, or repair the filter configuration file.";

// No good state has been read yet, so the model falls back to the locked defaults rather than to
// an open filter.
TEST_F(ModelTest, ACorruptRecordShowsLockedDefaultsAndIsNeverSavedOver) {
  store.stored = corruptlyConfigured();
  model.start();
  settle();
  model.enqueue([this] { return model.load(); });
  settle();
  EXPECT_EQ(model.stored(), StoredState::present(VantryState::failClosed(), true));
  EXPECT_THAT(appLog(), ElementsAre("stored state unreadable, showing locked defaults: value is a "
                                    "string, not data",
                                    "stored state unreadable, showing locked defaults: value is a "
                                    "string, not data"));
  // Two loads read the corrupt record and each logs a line, but telemetry gets one report, so
  // repeated loads do not multiply it.
  EXPECT_THAT(telemetry.failures, ElementsAre(Failure::storedStateCorrupt));

  // Saving the edit on top of the defaults shown would throw away the user's own blocklist.
  EXPECT_FALSE(commit(Edit::add(domain("heal.example"))));
  EXPECT_EQ(store.saves, 0);
  EXPECT_EQ(store.stored.providerConfiguration, corruptlyConfigured().providerConfiguration);
  EXPECT_EQ(model.stored(), StoredState::present(VantryState::failClosed(), true));
  EXPECT_EQ(model.lastFailure(), refusedOverCorruption);
  EXPECT_EQ(log->entries().back(),
            (LogEntry{LogLevel::error, "com.korvane.vantrykey", "app", refusedOverCorruption}));
  EXPECT_THAT(telemetry.failures,
              ElementsAre(Failure::storedStateCorrupt, Failure::filterSaveFailed));

  // The way out flips only the enabled flag and leaves the record as it is.
  auto switchedOff = corruptlyConfigured();
  switchedOff.isEnabled = false;
  // Comes from outside the model, whose own commits are refused as long as the record is
  // unreadable. The model still takes over the enabled flag from such a configuration, hence the
  // status off.
  store.saveFromElsewhere(switchedOff);
  settle();
  EXPECT_EQ(model.filterStatus(), FilterStatus::off());
}

TEST_F(ModelTest, WithTheSystemServiceTheWayOutOfACorruptRecordTakesAnAdministrator) {
  store.byService = true;
  store.stored = corruptlyConfigured();
  model.start();
  settle();
  EXPECT_FALSE(commit(Edit::add(domain("heal.example"))));
  EXPECT_EQ(model.lastFailure(),
            "Could not save the change: The stored state is unreadable (value is a string, not "
            "data). Switch the filter off with sudo vantryctl filter off.");
}

// Unlike a corrupt record at the first load, one that follows a good read leaves the last good
// state on show. That state is for display only: a commit still refuses to write it back over the
// record.
TEST_F(ModelTest, AfterAGoodReadACorruptRecordKeepsThatStateUntilTheRecordIsRepaired) {
  store.stored = configured(unlockedWith({"mine.example"}));
  model.start();
  settle();
  store.saveFromElsewhere(corruptlyConfigured());
  settle();
  EXPECT_EQ(model.stored(), StoredState::present(unlockedWith({"mine.example"}), true));
  EXPECT_THAT(appLog(), ElementsAre("stored state unreadable, keeping the last state read: value "
                                    "is a string, not data"));

  EXPECT_FALSE(commit(Edit::add(domain("other.example"))));
  EXPECT_EQ(store.saves, 0);
  EXPECT_EQ(store.stored.providerConfiguration, corruptlyConfigured().providerConfiguration);
  EXPECT_EQ(model.stored(), StoredState::present(unlockedWith({"mine.example"}), true));
  EXPECT_EQ(model.lastFailure(), refusedOverCorruption);

  store.saveFromElsewhere(configured(unlockedWith({"fixed.example"})));
  settle();
  // The edit builds on the repaired record, not on the state kept during the corruption: the
  // result has fixed.example and other.example, but not mine.example.
  EXPECT_TRUE(commit(Edit::add(domain("other.example"))));
  EXPECT_EQ(storedRecord(),
            StateRecord::Reading::valid(unlockedWith({"fixed.example", "other.example"})));
  EXPECT_EQ(model.lastFailure(), std::nullopt);
}

// The test queues no load itself; the store's change notification has to bring it. One outside
// save gives exactly one storedChanged signal.
TEST_F(ModelTest, AChangeSavedElsewhereReachesTheModel) {
  store.stored = configured(std::nullopt);
  model.start();
  settle();
  QSignalSpy storedSignals(&model, &VantryModel::storedChanged);
  store.saveFromElsewhere(configured(lockedState()));
  settle();
  EXPECT_EQ(model.stored(), StoredState::present(lockedState(), true));
  EXPECT_EQ(storedSignals.count(), 1);
}

}  // namespace
}  // namespace vantry
