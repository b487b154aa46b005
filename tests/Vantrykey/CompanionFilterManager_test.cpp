/*
 * Runs real shell commands as the companion filter and checks which answers reach the delegate
 * over the child's life. Each test makes a manager with a program, submits one activation request
 * and spins the Qt event loop until the expected number of answers is in. Answers are recorded as
 * plain strings, so one comparison checks both their content and their order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTest>

#include "Vantrykey/CompanionFilterManager.hpp"
#include "Vantrykey/VirtualClock.hpp"

namespace vantry {
namespace {

using testing::ElementsAre;

// Keeps every answer as text.
class RecordingDelegate final : public SystemExtensionRequestDelegate {
 public:
  std::vector<std::string> answers;

  ReplacementAction actionForReplacingExtension(const SystemExtensionProperties& existing,
                                                const SystemExtensionProperties& offered) override {
    answers.push_back("replace " + existing.bundleVersion + " with " + offered.bundleVersion);
    return ReplacementAction::replace;
  }
  void requestNeedsUserApproval() override { answers.push_back("approval"); }
  void requestDidFinish(std::int64_t result) override {
    answers.push_back("finished " + std::to_string(result));
  }
  void requestDidFail(const PlatformError& error) override {
    answers.push_back("failed " + error.localizedDescription);
  }
};

// Without a systemd user instance the filter runs as the application's child process.
class CompanionChildTest : public testing::Test {
 protected:
  // The address names a socket that does not exist, so no session bus can be reached. It has to be
  // set before a test makes its manager.
  void SetUp() override { qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"); }

  VirtualClock clock;
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();

  void waitForAnswers(std::size_t count) {
    // qWaitFor keeps processing events, which a plain sleep would not, and gives up after ten
    // seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return delegate->answers.size() >= count; }, 10000));
  }
};

TEST_F(CompanionChildTest, CompletesOnceTheFilterRunsAndFailsWhenItStops) {
  // The shell starts, which gives "finished 0", then exits with 3 after 0.2 seconds, which gives
  // the failure with that code.
  CompanionFilterManager manager(clock, "1.0", "/bin/sh", {"-c", "sleep 0.2; exit 3"});
  manager.submitActivationRequest("com.korvane.vantrykey.filter", delegate);
  waitForAnswers(2);
  EXPECT_THAT(delegate->answers,
              ElementsAre("finished 0", "failed The filter stopped with exit code 3."));
}

TEST_F(CompanionChildTest, AFilterThatCannotStartFails) {
  CompanionFilterManager manager(clock, "1.0", "/nonexistent/VantryFilter");
  manager.submitActivationRequest("com.korvane.vantrykey.filter", delegate);
  waitForAnswers(1);
  ASSERT_EQ(delegate->answers.size(), 1u);
  // Only the prefix is compared, so the wording of the start error may vary.
  EXPECT_TRUE(delegate->answers[0].starts_with("failed ")) << delegate->answers[0];
}

TEST_F(CompanionChildTest, ARunningFilterIsStoppedWithTheApplication) {
  {
    // The inner scope destroys the manager while the child still has most of its 30 seconds left.
    // The delegate outlives it, so the check below shows that this stop records no failure.
    CompanionFilterManager manager(clock, "1.0", "/bin/sleep", {"30"});
    manager.submitActivationRequest("com.korvane.vantrykey.filter", delegate);
    waitForAnswers(1);
  }
  EXPECT_THAT(delegate->answers, ElementsAre("finished 0"));
}

}  // namespace
}  // namespace vantry
