#include <gtest/gtest.h>

#include <QSignalSpy>

#include "Vantrykey/LoginItemService.hpp"
#include "Vantrykey/MenuBarIcon.hpp"
#include "Vantrykey/Shell/AppDelegate.hpp"
#include "tests/VantrykeyViews/PanelFixture.hpp"

namespace vantry {
namespace {

// A login item that is already registered, as after the first run.
class RegisteredLoginItem final : public LoginItemService {
 public:
  Status status() const override { return Status::enabled; }
  std::optional<PlatformError> registerApplication() override { return std::nullopt; }
};

class Shell : public PanelFixture {
 protected:
  RegisteredLoginItem loginItem;
  std::unique_ptr<AppDelegate> delegate;
  std::vector<std::string> order;

  void launch(std::optional<VantryState> state) {
    PanelFixture::start(std::move(state));
    delegate = std::make_unique<AppDelegate>(AppDelegate::Services{
        .clock = views.time,
        .store = store,
        .extensions = extensions,
        .loginItem = loginItem,
        .session = relay,
        .pathMonitor = system,
        .wake = system,
        .defaults = defaults,
        .makeUpdater = {},
        .startTelemetry = [this] { order.push_back("telemetry"); },
        .relayBaseURL = "https://127.0.0.1:9",
        .computerName = "Studio Mac",
        .logSink = log,
        .telemetry = {.capture = [this](const ProductEvent&) { order.push_back("event"); },
                      .report = [](Failure) {}},
    });
    delegate->applicationDidFinishLaunching();
    settle();
  }
  void TearDown() override {
    delegate.reset();
    PanelFixture::TearDown();
  }
};

TEST_F(Shell, ReopenShowsTheSamePanelWindowAndAnswersFalse) {
  launch(stateWith(false, {}));
  order.clear();
  EXPECT_FALSE(delegate->applicationShouldHandleReopen());
  QQuickView* first = delegate->panelWindow();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->isVisible());
  EXPECT_EQ(first->title(), "Vantrykey");
  first->close();
  EXPECT_FALSE(delegate->applicationShouldHandleReopen());
  EXPECT_EQ(delegate->panelWindow(), first);
  EXPECT_TRUE(first->isVisible());
}

TEST_F(Shell, TelemetryStartsAtConstructionAndTheLaunchEventComesFirstAtLaunch) {
  launch(stateWith(false, {}));
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], "telemetry");
  EXPECT_EQ(order[1], "event");
}

TEST_F(Shell, OnePairingWindowForTwoRequestsAndClosingItEndsThePairing) {
  launch(stateWith(false, {}));
  delegate->showPairing();
  QQuickView* window = delegate->pairingWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->title(), "Pair iPhone");
  ASSERT_TRUE(delegate->link().pairing().has_value());
  const auto session = *delegate->link().pairing();
  delegate->showPairing();
  EXPECT_EQ(delegate->pairingWindow(), window);
  EXPECT_EQ(*delegate->link().pairing(), session);  // still waiting: the same code

  window->close();
  settle();
  EXPECT_EQ(delegate->pairingWindow(), nullptr);
  EXPECT_FALSE(delegate->link().pairing().has_value());
  delegate->showPairing();
  EXPECT_NE(*delegate->link().pairing(), session);  // a fresh session
}

TEST_F(Shell, ClosingThePanelWindowEndsNothing) {
  launch(stateWith(false, {}));
  delegate->showPairing();
  delegate->showPanel();
  delegate->panelWindow()->close();
  settle();
  EXPECT_TRUE(delegate->link().pairing().has_value());
  EXPECT_NE(delegate->pairingWindow(), nullptr);
}

TEST(MenuBarIcon, FollowsTheStoredLock) {
  const VantryState locked = stateWith(true, {});
  const VantryState unlocked = stateWith(false, {});
  EXPECT_TRUE(MenuBarIcon::showsLocked(StoredState::present(locked, true)));
  EXPECT_FALSE(MenuBarIcon::showsLocked(StoredState::present(unlocked, true)));
  EXPECT_FALSE(MenuBarIcon::showsLocked(StoredState::notLoaded()));
  EXPECT_FALSE(MenuBarIcon::showsLocked(StoredState::absent()));
}

TEST_F(Shell, TheTrayIconFollowsTheModel) {
  launch(stateWith(true, {}));
  MenuBarIcon icon(delegate->model());
  EXPECT_EQ(icon.symbol(), "lock.fill");
  EXPECT_EQ(icon.accessibilityLabel(), "Vantrykey, locked");
  auto contents = store.stored;
  contents.providerConfiguration->vendorConfiguration =
      StateRecord::writing(stateWith(false, {}), std::nullopt);
  store.saveFromElsewhere(contents);
  settle();
  EXPECT_EQ(icon.symbol(), "lock.open");
  EXPECT_EQ(icon.accessibilityLabel(), "Vantrykey, unlocked");
}

}  // namespace
}  // namespace vantry
