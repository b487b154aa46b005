#include "Vantrykey/Activation/ExtensionActivation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/Support/RecordingLogSink.hpp"
#include "tests/Vantrykey/FakeSystemExtensionManager.hpp"

namespace vantry {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

class ExtensionActivationTest : public testing::Test {
 protected:
  FakeSystemExtensionManager manager;
  std::vector<ActivationStatus> statuses;
  std::shared_ptr<RecordingLogSink> log = std::make_shared<RecordingLogSink>();
  // Declared last because it uses the manager, the log and, through its callback, the statuses.
  // Members are destroyed in reverse order, so the activation goes before what it refers to.
  std::shared_ptr<ExtensionActivation> activation = std::make_shared<ExtensionActivation>(
      manager, [this](ActivationStatus s) { statuses.push_back(s); }, log);
};

TEST_F(ExtensionActivationTest, AlwaysReplacesTheInstalledVersionEvenWithAnOlderOne) {
  activation->activate();
  ASSERT_EQ(manager.delegate(), activation);
  // The installed version comes first and the offered one second, so this is a downgrade from 2.0
  // to 1.4. It is logged but gives no status.
  const auto action = manager.delegate()->actionForReplacingExtension(
      {"com.korvane.vantrykey.filter", "2.0"}, {"com.korvane.vantrykey.filter", "1.4"});
  EXPECT_EQ(action, SystemExtensionRequestDelegate::ReplacementAction::replace);
  EXPECT_THAT(log->messages("app"), ElementsAre("activation: replacing 2.0 with 1.4"));
  EXPECT_THAT(statuses, IsEmpty());
}

TEST_F(ExtensionActivationTest, EachAnswerIsLoggedAndGivesItsStatus) {
  activation->requestNeedsUserApproval();
  activation->requestDidFinish(SystemExtensionRequestDelegate::completed);
  activation->requestDidFinish(SystemExtensionRequestDelegate::willCompleteAfterReboot);
  // -3 is neither of the two named results, so it becomes a failure that carries the number.
  activation->requestDidFinish(-3);
  activation->requestDidFail(PlatformError{"The unit failed to start.", 8});
  EXPECT_THAT(statuses, ElementsAre(ActivationStatus::needsApproval(),
                                    ActivationStatus::activated(), ActivationStatus::needsReboot(),
                                    ActivationStatus::failed("Unknown activation result -3"),
                                    ActivationStatus::failed("The unit failed to start. (8)")));
  EXPECT_THAT(
      log->messages("app"),
      ElementsAre("activation: waiting for approval in System Settings", "activation: completed",
                  "activation: completes after reboot", "activation: unknown result -3",
                  "activation: failed: The unit failed to start. (8)"));
}

TEST_F(ExtensionActivationTest, AnswersStopWhenTheActivationIsGone) {
  activation->activate();
  activation.reset();
  // The manager holds no ownership, so dropping the fixture's pointer must destroy the activation.
  // A reference left behind elsewhere would keep the delegate alive and fail this check.
  EXPECT_EQ(manager.delegate(), nullptr);
}

}  // namespace
}  // namespace vantry
