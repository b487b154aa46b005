#include "Vantrykey/Activation/ChildProcessActivation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

#include "tests/Vantrykey/RecordingActivationDelegate.hpp"

namespace vantry {
namespace {

using testing::ElementsAre;

class CompanionChildTest : public testing::Test {
 protected:
  // Each test its own owner, so that tests running at once never see each other's filters.
  const QString owner =
      QString::fromStdString(testing::UnitTest::GetInstance()->current_test_info()->name());
  std::shared_ptr<RecordingActivationDelegate> delegate =
      std::make_shared<RecordingActivationDelegate>();

  void waitForAnswers(std::size_t count) {
    EXPECT_TRUE(QTest::qWaitFor([&] { return delegate->answers.size() >= count; }, 10000));
  }
};

TEST_F(CompanionChildTest, CompletesOnceTheFilterRunsAndFailsWhenItStops) {
  ChildProcessActivation manager("1.0", owner, "/bin/sh", {"-c", "sleep 0.2; exit 3"});
  manager.submitActivationRequest("com.korvane.vantrykey.filter", delegate);
  waitForAnswers(2);
  EXPECT_THAT(delegate->answers,
              ElementsAre("finished 0", "failed The filter stopped with exit code 3."));
}

TEST_F(CompanionChildTest, AFilterThatCannotStartFails) {
  ChildProcessActivation manager("1.0", owner, "/nonexistent/VantryFilter");
  manager.submitActivationRequest("com.korvane.vantrykey.filter", delegate);
  waitForAnswers(1);
  ASSERT_EQ(delegate->answers.size(), 1u);
  EXPECT_TRUE(delegate->answers[0].starts_with("failed ")) << delegate->answers[0];
}

TEST_F(CompanionChildTest, ARunningFilterIsStoppedWithTheApplication) {
  {
    ChildProcessActivation manager("1.0", owner, "/bin/sleep", {"30"});
    manager.submitActivationRequest("com.korvane.vantrykey.filter", delegate);
    waitForAnswers(1);
  }
  EXPECT_THAT(delegate->answers, ElementsAre("finished 0"));
}

// A filter program of the test's own, so that no other process runs it: a copy of sleep.
class RunningFilterTest : public CompanionChildTest {
 protected:
  QTemporaryDir directory;
  QString filter = directory.filePath("VantryFilter");

  void SetUp() override {
    CompanionChildTest::SetUp();
    ASSERT_TRUE(QFile::copy("/bin/sleep", filter));
  }

  // The filter as an earlier application left it running.
  void startLeftOver(QProcess& process, const QString& startedFor) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("VANTRY_FILTER_VERSION", "0.9");
    environment.insert("VANTRY_FILTER_OWNER", startedFor);
    process.setProcessEnvironment(environment);
    process.start(filter, {"60"});
    ASSERT_TRUE(process.waitForStarted());
  }
};

TEST_F(RunningFilterTest, AFilterLeftRunningIsReplacedBeforeOursStarts) {
  QProcess leftOver;
  startLeftOver(leftOver, owner);

  ChildProcessActivation manager("1.0", owner, filter, {"60"});
  manager.submitActivationRequest("com.korvane.vantrykey.filter", delegate);
  waitForAnswers(2);
  EXPECT_THAT(delegate->answers, ElementsAre("replace 0.9 with 1.0", "finished 0"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return leftOver.state() == QProcess::NotRunning; }, 10000));
  EXPECT_EQ(leftOver.exitStatus(), QProcess::CrashExit);  // ended by SIGTERM
}

// Another application instance's filter (another user's session, a test's) is not ours to stop.
TEST_F(RunningFilterTest, AFilterOfAnotherOwnerIsLeftAlone) {
  QProcess other;
  startLeftOver(other, "another application");
  ChildProcessActivation manager("1.0", owner, filter, {"60"});
  manager.submitActivationRequest("com.korvane.vantrykey.filter", delegate);
  waitForAnswers(1);
  EXPECT_THAT(delegate->answers, ElementsAre("finished 0"));
  EXPECT_EQ(other.state(), QProcess::Running);
  other.kill();
  other.waitForFinished();
}

// The application is killed outright, so it has no chance to stop its child; the kernel must.
TEST_F(RunningFilterTest, TheFilterEndsWhenTheApplicationIsKilled) {
  // Orphans come to this process, which can then see them end.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  QProcess application;
  application.start(VANTRY_COMPANION_HOST, {filter, "60"});
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        application.waitForReadyRead(100);
        return application.peek(64).contains("finished 0");
      },
      10000));
  QFile children(QString("/proc/%1/task/%1/children").arg(application.processId()));
  ASSERT_TRUE(children.open(QIODevice::ReadOnly));
  const pid_t child = children.readAll().trimmed().toInt();
  ASSERT_GT(child, 0);

  ::kill(pid_t(application.processId()), SIGKILL);
  ASSERT_TRUE(application.waitForFinished());
  int status = 0;
  const bool ended =
      QTest::qWaitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 10000);
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

}  // namespace
}  // namespace vantry
