#include "Vantrykey/Shell/AppDelegate.hpp"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "Vantrykey/LoginItemService.hpp"
#include "Vantrykey/MenuBarIcon.hpp"
#include "tests/Support/PrivateBus.hpp"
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

  void launch(std::optional<VantryState> state,
              QDBusConnection desktopBus = QDBusConnection(QString())) {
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
        .desktopBus = desktopBus,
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

// A panel opened before the state is read has no site field yet; when the field comes with the
// state, the keyboard goes there, or what the user types at once is lost.
TEST_F(Shell, TheSiteFieldThatComesWithTheStateGetsTheKeyboard) {
  launch(std::nullopt);
  QQuickView* window = delegate->panelWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(window->isVisible());
  auto* field = window->rootObject()->findChild<QQuickItem*>("draftField");
  ASSERT_NE(field, nullptr);
  EXPECT_FALSE(field->isVisible());

  FilterProviderConfiguration configuration;
  configuration.vendorConfiguration = StateRecord::writing(stateWith(false, {}), std::nullopt);
  store.saveFromElsewhere({configuration, "Vantrykey", true});
  settle();
  ASSERT_TRUE(field->isVisible());
  EXPECT_EQ(window->activeFocusItem(), field);
}

// A window that the window system maps at one size and that then grows is placed by the wrong
// size, its bottom off the screen.
void expectShownAtItsSize(QQuickView* window, const std::function<void()>& settle) {
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(window->isVisible());
  const QSize shown = window->size();
  settle();
  EXPECT_EQ(window->size(), shown) << window->title().toStdString();
  EXPECT_EQ(window->size(), window->rootObject()->size().toSize());
}

// A private session bus on which the test plays the desktop's tray, coming and going.
class ShellWithDesktopBus : public Shell {
 protected:
  PrivateBus bus;
  QDBusConnection desktop{QString()};
  QDBusConnection tray{QString()};

  void SetUp() override {
    Shell::SetUp();
    if (bus.address.isEmpty()) {
      GTEST_SKIP() << "dbus-daemon is not installed (package dbus-daemon)";
    }
    desktop = bus.connect("desktop");
    tray = bus.connect("tray");
    ASSERT_TRUE(desktop.isConnected() && tray.isConnected());
  }
  void setTrayRunning(bool running) {
    if (running) {
      ASSERT_TRUE(tray.registerService(TrayHost::watcherService));
    } else {
      ASSERT_TRUE(tray.unregisterService(TrayHost::watcherService));
    }
  }
};

// An application started before the desktop's tray gets its tray item when the tray comes, and
// its panel window back when the tray goes.
TEST_F(ShellWithDesktopBus, TheTrayItemFollowsTheDesktopsTray) {
  launch(stateWith(false, {}), desktop);
  EXPECT_EQ(delegate->trayItem(), nullptr);
  ASSERT_NE(delegate->panelWindow(), nullptr);
  EXPECT_TRUE(delegate->panelWindow()->isVisible());
  delegate->panelWindow()->close();

  setTrayRunning(true);
  EXPECT_TRUE(QTest::qWaitFor([&] { return delegate->trayItem() != nullptr; }, 10000));
  EXPECT_FALSE(delegate->panelWindow()->isVisible());

  setTrayRunning(false);
  EXPECT_TRUE(QTest::qWaitFor([&] { return delegate->trayItem() == nullptr; }, 10000));
  EXPECT_TRUE(delegate->panelWindow()->isVisible());
}

// A tray over D-Bus never tells where its icon is: a click opens the panel window (at its size
// from the start, the keyboard in it), and the item's menu opens it too, or quits.
TEST_F(ShellWithDesktopBus, TheTrayItemOpensThePanelWindowByClickOrMenu) {
  setTrayRunning(true);
  launch(stateWith(false, {"example.com", "example.org"}), desktop);
  QSystemTrayIcon* item = delegate->trayItem();
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(delegate->panelWindow(), nullptr);

  emit item->activated(QSystemTrayIcon::Trigger);
  expectShownAtItsSize(delegate->panelWindow(), [this] { settle(); });
  EXPECT_EQ(delegate->trayPanel(), nullptr);
  // The keyboard is in the site field, for the site the user came to add.
  QQuickItem* focused = delegate->panelWindow()->activeFocusItem();
  ASSERT_NE(focused, nullptr);
  EXPECT_EQ(focused->objectName(), "draftField");

  delegate->panelWindow()->close();
  ASSERT_NE(item->contextMenu(), nullptr);
  const QList<QAction*> entries = item->contextMenu()->actions();
  ASSERT_EQ(entries.size(), 2);
  EXPECT_EQ(entries[0]->text(), "Open Vantrykey");
  EXPECT_EQ(entries[1]->text(), "Quit");
  entries[0]->trigger();
  EXPECT_TRUE(delegate->panelWindow()->isVisible());

  // Quit ends the application's loop: one is run here to see it end.
  QTimer::singleShot(0, entries[1], &QAction::trigger);
  QTimer::singleShot(5000, [] { QCoreApplication::exit(1); });
  EXPECT_EQ(QCoreApplication::exec(), 0);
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
