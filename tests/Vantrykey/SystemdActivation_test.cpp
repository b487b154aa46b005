/*
 * Runs the filter's activations against a fake systemd on a private bus and compares the answers
 * their delegate gets, and the jobs they ask for, with what is expected. The system service
 * activation only follows its unit, the user service activation starts or restarts it, and the
 * chooser picks between these two and a child process. A test installs a unit in a chosen state,
 * submits a request, waits for a number of answers and may then change the unit's state to provoke
 * more. Everything travels over D-Bus, so answers are waited for with a time limit and never
 * expected at once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QTest>

#include "Vantrykey/Activation/ActivationChooser.hpp"
#include "Vantrykey/Activation/SystemServiceActivation.hpp"
#include "Vantrykey/Activation/SystemdUnit.hpp"
#include "Vantrykey/Activation/UserServiceActivation.hpp"
#include "tests/Support/PrivateBus.hpp"
#include "tests/Vantrykey/FakeSystemd.hpp"
#include "tests/Vantrykey/RecordingActivationDelegate.hpp"

namespace vantry {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

constexpr auto unit = "vantryfilter.service";
constexpr auto bundle = "com.korvane.vantrykey.filter";
// The text as the recording delegate keeps it, with its "failed " prefix. A unit at rest in
// "inactive" and one in "failed" both give this answer.
const std::string notRunning =
    "failed The filter service vantryfilter.service is not running. It filters the whole "
    "computer, so only an administrator can start it: sudo systemctl start vantryfilter.service";

// A bus of the test's own with a systemd on it, and the application's connection to it.
class SystemdBus : public testing::Test {
 protected:
  // Without a bus daemon the test is skipped rather than failed; a skip in SetUp keeps the test
  // body from running.
  void SetUp() override {
    if (bus.address.isEmpty()) {
      GTEST_SKIP() << "dbus-daemon is not installed (package dbus-daemon)";
    }
    // The fake must own systemd's name before an activation asks for it, so it is served before
    // the application connects.
    ASSERT_TRUE(systemd.serve(bus.connect("systemd")));
    application = bus.connect("application");
    ASSERT_TRUE(application.isConnected());
  }

  void waitForAnswers(std::size_t count) {
    // The condition reads the fixture's current delegate, so a test that replaces it waits for the
    // new one's answers. It accepts more than `count`; the exact lists compared afterwards show an
    // answer too many.
    EXPECT_TRUE(QTest::qWaitFor([&] { return delegate->answers.size() >= count; }, 10000))
        << testing::PrintToString(delegate->answers);
  }
  // The Manager methods that start or stop something.
  QStringList jobs() const {
    QStringList found;
    for (const QString& call : systemd.calls) {
      // Calls are recorded with the unit they name, as in "StartUnit vantryfilter.service", hence
      // the comparison of prefixes.
      if (call.startsWith("StartUnit") || call.startsWith("RestartUnit")) {
        found.append(call);
      }
    }
    return found;
  }

  // Declared first, so it is destroyed last and outlives the fake and the connection that use it.
  PrivateBus bus;
  FakeSystemd systemd;
  // An unconnected placeholder, as QDBusConnection has no default constructor; SetUp replaces it.
  QDBusConnection application{QString()};
  std::shared_ptr<RecordingActivationDelegate> delegate =
      std::make_shared<RecordingActivationDelegate>();
};

using SystemServiceActivationTest = SystemdBus;

// The service is the administrator's: the application follows it and never starts it.
TEST_F(SystemServiceActivationTest, FollowsTheServiceAndStartsNothing) {
  systemd.install(unit, {.loadState = "loaded", .activeState = "active"});
  SystemServiceActivation activation(application);
  EXPECT_EQ(activation.flowSource(), FilterFlowSource::systemService);
  activation.submitActivationRequest(bundle, delegate);
  waitForAnswers(1);

  // On its way down and up again, only where it comes to rest is told.
  systemd.setActiveState(unit, "deactivating");
  systemd.setActiveState(unit, "failed");
  waitForAnswers(2);
  // The unit was already at rest without running, so neither "inactive" nor "activating" brings an
  // answer. The five state changes after the first answer add just two: one for "failed" and one
  // for "active".
  systemd.setActiveState(unit, "inactive");
  systemd.setActiveState(unit, "activating");
  systemd.setActiveState(unit, "active");
  waitForAnswers(3);
  EXPECT_THAT(delegate->answers, ElementsAre("finished 0", notRunning, "finished 0"));
  EXPECT_THAT(jobs(), IsEmpty());
}

TEST_F(SystemServiceActivationTest, FirstAnswerSaysWhatTheInstalledServiceDoes) {
  struct Row {
    const char* loadState;
    const char* activeState;
    std::string answer;
  };
  // The load state is weighed before the active state: a masked unit is inactive as well, but its
  // answer tells how to unmask it.
  const Row rows[] = {
      {"loaded", "inactive", notRunning},
      {"loaded", "failed", notRunning},
      {"masked", "inactive",
       "failed The filter service vantryfilter.service is switched off (masked). An administrator "
       "can allow and start it: sudo systemctl unmask vantryfilter.service && sudo systemctl "
       "start vantryfilter.service"},
  };
  for (const Row& row : rows) {
    // A fresh delegate starts with no answers. Requests hold their delegate only weakly, so this
    // member has to keep it alive.
    delegate = std::make_shared<RecordingActivationDelegate>();
    systemd.install(unit, {.loadState = row.loadState, .activeState = row.activeState});
    SystemServiceActivation activation(application);
    activation.submitActivationRequest(bundle, delegate);
    waitForAnswers(1);
    EXPECT_THAT(delegate->answers, ElementsAre(row.answer)) << row.loadState << row.activeState;
  }
  EXPECT_THAT(jobs(), IsEmpty());
}

// A service still starting answers once it runs.
TEST_F(SystemServiceActivationTest, AStartingServiceCompletesOnceItRuns) {
  systemd.install(unit, {.loadState = "loaded", .activeState = "activating"});
  SystemServiceActivation activation(application);
  activation.submitActivationRequest(bundle, delegate);
  // The fake announces changes only after Subscribe, so an earlier change of state would go out
  // without a signal.
  ASSERT_TRUE(QTest::qWaitFor([&] { return systemd.calls.contains("Subscribe"); }, 10000));
  systemd.setActiveState(unit, "active");
  waitForAnswers(1);
  EXPECT_THAT(delegate->answers, ElementsAre("finished 0"));
}

// Another client of the bus cannot speak for systemd: its word has reached the bus before
// systemd's, and only systemd's is heard.
TEST_F(SystemdBus, OnlySystemdIsHeard) {
  systemd.install(unit, {.loadState = "loaded"});
  SystemdUnit watched(application, unit);
  QStringList heard;
  QObject::connect(&watched, &SystemdUnit::activeStateChanged,
                   [&](const QString& state) { heard.append(state); });
  QCoro::waitFor(watched.load());
  // Both steps are awaited, so the unit is being followed before either signal below is sent.
  QCoro::waitFor(watched.follow());
  QDBusConnection other = bus.connect("other");
  QDBusMessage fake = QDBusMessage::createSignal(
      FakeSystemd::unitPath(unit), "org.freedesktop.DBus.Properties", "PropertiesChanged");
  // Path, interface and arguments match a genuine change of the unit, which leaves the sender as
  // the only difference.
  fake.setArguments({QString(SystemdUnit::unitInterface),
                     QVariantMap{{"ActiveState", QString("active")}}, QStringList()});
  ASSERT_TRUE(other.send(fake));
  // This call waits for the bus to reply on the same connection. The bus takes a connection's
  // messages in order, so the signal sent before it has been handled by then, and "active" would
  // come first in `heard` if it were accepted.
  ASSERT_TRUE(other.interface()->isServiceRegistered("org.freedesktop.systemd1"));
  systemd.setActiveState(unit, "failed");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !heard.isEmpty(); }, 10000));
  EXPECT_EQ(heard, QStringList{"failed"});
}

using UserServiceActivationTest = SystemdBus;

TEST_F(UserServiceActivationTest, StartsOrReplacesTheServiceAndSaysWhyNot) {
  // The unit's version is read from its environment and compared with the "1.0" given to the
  // activation below.
  const QStringList current{"VANTRY_FILTER_VERSION=1.0"};
  struct Row {
    const char* name;
    FakeSystemd::Unit unit;
    std::vector<std::string> answers;
    QStringList jobs;
  };
  // An equal version leads to StartUnit, even for a running unit, and a different or absent one to
  // a replace question and RestartUnit. A refused or failed job still counts as asked for, whereas
  // a unit that is not installed or is masked gets no job at all. The empty braces of "not
  // installed" rely on the default load state, "not-found".
  const Row rows[] = {
      {"same version",
       {.loadState = "loaded", .environment = current},
       {"finished 0"},
       {"StartUnit vantryfilter.service"}},
      {"same version, running",
       {.loadState = "loaded", .activeState = "active", .environment = current},
       {"finished 0"},
       {"StartUnit vantryfilter.service"}},
      {"older version",
       {.loadState = "loaded",
        .activeState = "active",
        .environment = {"VANTRY_FILTER_VERSION=0.9"}},
       {"replace 0.9 with 1.0", "finished 0"},
       {"RestartUnit vantryfilter.service"}},
      {"no version",
       {.loadState = "loaded"},
       {"replace  with 1.0", "finished 0"},
       {"RestartUnit vantryfilter.service"}},
      {"start fails",
       {.loadState = "loaded", .environment = current, .startResult = "failed"},
       {"failed The filter service did not start."},
       {"StartUnit vantryfilter.service"}},
      {"start refused",
       {.loadState = "loaded", .environment = current, .startNeedsAuthorization = true},
       {"failed Interactive authentication required."},
       {"StartUnit vantryfilter.service"}},
      {"not installed", {}, {"failed The filter service is not installed."}, {}},
      {"masked", {.loadState = "masked"}, {"approval"}, {}},
  };
  for (const Row& row : rows) {
    delegate = std::make_shared<RecordingActivationDelegate>();
    // All rows share one fake, so the calls of the row before must go for jobs() to show this row
    // alone.
    systemd.calls.clear();
    systemd.install(unit, row.unit);
    UserServiceActivation activation(application, "1.0");
    activation.submitActivationRequest(bundle, delegate);
    waitForAnswers(row.answers.size());
    EXPECT_THAT(delegate->answers, ElementsAreArray(row.answers)) << row.name;
    EXPECT_EQ(jobs(), row.jobs) << row.name;
  }
}

TEST_F(UserServiceActivationTest, AServiceThatStopsLaterFailsAndCompletesWhenItRunsAgain) {
  systemd.install(unit, {.loadState = "loaded", .environment = {"VANTRY_FILTER_VERSION=1.0"}});
  UserServiceActivation activation(application, "1.0");
  activation.submitActivationRequest(bundle, delegate);
  waitForAnswers(1);
  systemd.setActiveState(unit, "failed");
  waitForAnswers(2);
  // "activating" brings no answer; the third comes once the unit is "active" again.
  systemd.setActiveState(unit, "activating");
  systemd.setActiveState(unit, "active");
  waitForAnswers(3);
  EXPECT_THAT(delegate->answers,
              ElementsAre("finished 0", "failed The filter service stopped.", "finished 0"));
}

// The computer's service where it is installed, else this user's, else a child of its own.
class ActivationChooserTest : public SystemdBus {
 protected:
  // This bus carries the user's systemd, while the next one runs with nobody owning systemd's
  // name.
  PrivateBus sessionBus;
  PrivateBus busWithoutSystemd;
};

TEST_F(ActivationChooserTest, TheComputersServiceComesFirstAndTheChildLast) {
  // The base SetUp has checked only its own bus, so the two added here need the same check.
  if (sessionBus.address.isEmpty() || busWithoutSystemd.address.isEmpty()) {
    GTEST_SKIP() << "dbus-daemon is not installed (package dbus-daemon)";
  }
  FakeSystemd userSystemd;
  ASSERT_TRUE(userSystemd.serve(sessionBus.connect("systemd")));
  const QDBusConnection session = sessionBus.connect("application");
  const QDBusConnection noBus{QString("no bus")};
  userSystemd.install(unit, {.loadState = "loaded", .environment = {"VANTRY_FILTER_VERSION=1.0"}});
  // Each case gets a new chooser, since the choice is made when a request is submitted. The child
  // is "sleep 30", which outlasts the ten seconds that waitForAnswers allows.
  const auto chooser = [&](QDBusConnection system, QDBusConnection user) {
    return std::make_unique<ActivationChooser>(ActivationChooser::Settings{
        system,
        user,
        "1.0",
        QString::fromStdString(testing::UnitTest::GetInstance()->current_test_info()->name()),
        "/bin/sleep",
        {"30"}});
  };

  systemd.install(unit, {.loadState = "loaded", .activeState = "active"});
  auto computers = chooser(application, session);
  EXPECT_EQ(computers->flowSource(), std::nullopt);  // not chosen yet
  computers->submitActivationRequest(bundle, delegate);
  waitForAnswers(1);
  EXPECT_EQ(computers->flowSource(), FilterFlowSource::systemService);
  // Once the computer's service is found, the user's systemd is not even asked.
  EXPECT_THAT(userSystemd.calls, IsEmpty());

  // Not installed on the computer's systemd: this user's service.
  systemd.install(unit, {});
  delegate = std::make_shared<RecordingActivationDelegate>();
  auto users = chooser(application, session);
  users->submitActivationRequest(bundle, delegate);
  waitForAnswers(1);
  EXPECT_EQ(users->flowSource(), FilterFlowSource::proxy);
  EXPECT_THAT(userSystemd.calls, testing::Contains("StartUnit vantryfilter.service"));

  // Neither systemd: the child, with a session bus or without.
  for (const QDBusConnection& session : {noBus, busWithoutSystemd.connect("application")}) {
    delegate = std::make_shared<RecordingActivationDelegate>();
    systemd.calls.clear();
    auto child = chooser(noBus, session);
    child->submitActivationRequest(bundle, delegate);
    waitForAnswers(1);
    // The child gives the same flow source as the user's service; only the system service has one
    // of its own.
    EXPECT_EQ(child->flowSource(), FilterFlowSource::proxy);
    EXPECT_THAT(delegate->answers, ElementsAre("finished 0"));
  }
  EXPECT_THAT(jobs(), IsEmpty());
}

}  // namespace
}  // namespace vantry
