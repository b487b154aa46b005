#include "Vantrykey/Shell/RunningInstance.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <future>

namespace vantry {
namespace {

class RunningInstanceTest : public testing::Test {
 protected:
  QTemporaryDir directory;
  QString name = directory.filePath("instance");

  // A later launch, on a thread of its own: it waits for the running one, which runs here.
  std::future<bool> launchAgain(QString token) {
    return std::async(std::launch::async,
                      [name = name, token] { return RunningInstance::forward(name, token); });
  }
};

TEST_F(RunningInstanceTest, NothingAnswersWhileNoInstanceRuns) {
  EXPECT_FALSE(RunningInstance::forward(name, "token"));
}

// The token reaches the running application as it was sent; anything that is not a token (too
// long, spaces, control characters) arrives as none, and the launch still reopens.
TEST_F(RunningInstanceTest, ALaterLaunchReopensTheRunningOneWithItsToken) {
  RunningInstance running(name);
  ASSERT_TRUE(running.listen());
  const std::vector<std::pair<QString, QString>> cases = {
      {"wayland-token_7f3a.9", "wayland-token_7f3a.9"},
      {"", ""},
      {"two words", ""},
      {"bell\a", ""},
      {QString(2000, 'a'), ""},
  };
  for (const auto& [sent, received] : cases) {
    QSignalSpy reopened(&running, &RunningInstance::reopened);
    std::future<bool> launch = launchAgain(sent);
    EXPECT_TRUE(QTest::qWaitFor([&] { return reopened.count() == 1; }, 10000)) << sent.size();
    EXPECT_TRUE(launch.get());
    ASSERT_EQ(reopened.count(), 1);
    EXPECT_EQ(reopened.at(0).at(0).toString(), received);
  }
}

}  // namespace
}  // namespace vantry
