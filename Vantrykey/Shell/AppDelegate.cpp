#include "Vantrykey/Shell/AppDelegate.hpp"

#include <fmt/format.h>

#include <QApplication>
#include <QScreen>
#include <QTimer>

#include "Vantrykey/LoginItemRegistration.hpp"
#include "Vantrykey/Shell/PadlockIcon.hpp"
#include "Vantrykey/qml/ViewTypes.hpp"

namespace vantry {
namespace {

void centreOnScreen(QWindow& window) {
  if (QScreen* screen = window.screen()) {
    window.setPosition(screen->availableGeometry().center() -
                       QPoint(window.width() / 2, window.height() / 2));
  }
}

void bringForward(ViewWindow& window) {
  window.fitContent();
  window.show();
  window.raise();
  window.requestActivate();
}

}  // namespace

AppDelegate::AppDelegate(Services services, QObject* parent)
    : QObject(parent),
      services_(std::move(services)),
      updates_(std::make_unique<Updates>(
          services_.clock, [this] { return isWindowOpen(); }, services_.telemetry,
          services_.logSink)),
      logger_("com.korvane.vantrykey", "app", services_.logSink),
      viewClock_(services_.clock),
      trayHost_(services_.desktopBus) {
  if (services_.startTelemetry) {
    services_.startTelemetry();
  }
  model_ = std::make_unique<VantryModel>(services_.store, services_.editing, services_.extensions,
                                         services_.telemetry, services_.logSink);
  link_ = std::make_unique<RelayLink>(
      *model_,
      RelayLink::Platform{.clock = services_.clock,
                          .session = services_.session,
                          .pathMonitor = services_.pathMonitor,
                          .wake = services_.wake,
                          .defaults = services_.defaults,
                          .localizedHostName = [name = services_.computerName] { return name; },
                          .phoneKeys = services_.phoneKeys},
      services_.relayBaseURL, services_.telemetry, services_.logSink);

  appearance_.readDesktop();
  prepareViewEngine(engine_, appearance_, viewClock_);
  panel_ = std::make_unique<PanelPresenter>(
      *model_, *link_, *updates_, services_.extensions, [this] { showPairing(); },
      services_.computerName);
  pairing_ = std::make_unique<PairingPresenter>(*link_, *model_);
  menuBarIcon_ = std::make_unique<MenuBarIcon>(*model_);
  connect(menuBarIcon_.get(), &MenuBarIcon::changed, this, &AppDelegate::updateTrayIcon);
}

AppDelegate::~AppDelegate() {
  // The views go before the objects they show.
  delete trayPanel_;
  delete pairingWindow_;
  delete panelWindow_;
}

void AppDelegate::applicationWillTerminate(std::chrono::milliseconds bound) {
  link_->stop();
  // The timer wakes the wait below when the tasks take too long.
  QTimer deadline;
  deadline.setSingleShot(true);
  deadline.start(bound);
  while (link_->runningTasks() > 0 && deadline.isActive()) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  if (link_->runningTasks() > 0) {
    logger_.error(fmt::format("quitting with {} relay tasks unfinished", link_->runningTasks()));
  }
}

void AppDelegate::applicationDidFinishLaunching() {
  services_.telemetry.capture(ProductEvent::appLaunched());
  model_->start();
  link_->start();
  registerLoginItem();
  if (services_.makeUpdater) {
    updates_->attach(services_.makeUpdater());
  }

  startTray();
}

bool AppDelegate::applicationShouldHandleReopen(const QString& activationToken) {
  // Qt's Wayland windows raise themselves with the token found in the environment, once.
  if (!activationToken.isEmpty()) {
    qputenv("XDG_ACTIVATION_TOKEN", activationToken.toUtf8());
  }
  showPanel();
  qunsetenv("XDG_ACTIVATION_TOKEN");
  return false;
}

void AppDelegate::startTray() {
  // Qt looks for a tray over D-Bus once, when the first tray item is made, so none is made
  // before that tray exists. An X11 tray that embeds the icon Qt follows by itself.
  if (QGuiApplication::platformName() == "xcb" && !trayHost_.isPresent()) {
    showTray();
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
      logger_.log("no system tray: showing the control panel window");
      showPanel();
    }
    return;
  }
  connect(&trayHost_, &TrayHost::presenceChanged, this, &AppDelegate::trayHostChanged);
  trayHostChanged(trayHost_.isPresent());
}

void AppDelegate::trayHostChanged(bool present) {
  if (present) {
    showTray();
    return;
  }
  tray_.reset();
  if (trayPanel_) {
    trayPanel_->hide();
  }
  // Without a tray the panel window is the only way in.
  logger_.log("no system tray: showing the control panel window");
  showPanel();
}

void AppDelegate::showTray() {
  if (tray_) {
    return;
  }
  if (!trayMenu_) {
    // Some trays show only an item's menu, whatever the click.
    trayMenu_ = std::make_unique<QMenu>();
    trayMenu_->addAction("Open Vantrykey", this, &AppDelegate::showPanel);
    trayMenu_->addAction("Quit", QCoreApplication::instance(), &QCoreApplication::quit);
  }
  tray_ = std::make_unique<QSystemTrayIcon>();
  tray_->setContextMenu(trayMenu_.get());
  // A click opens or closes the panel; a second click soon after the first comes as a double
  // click, which only opens it, so that clicking twice never leaves it closed.
  connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](auto reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
      openFromTray(reason == QSystemTrayIcon::Trigger);
    }
  });
  updateTrayIcon();
  tray_->show();
}

void AppDelegate::openFromTray(bool toggles) {
  // The panel drops down from the icon only where it can be put there: a tray over D-Bus never
  // says where its icons are, and a Wayland compositor places windows itself.
  const QRect icon = tray_ ? tray_->geometry() : QRect();
  if (!icon.isValid() || onWayland()) {
    showPanel();
  } else if (!(trayPanel_ && trayPanel_->isVisible())) {
    showTrayPanel(icon.bottomLeft());
  } else if (toggles) {
    trayPanel_->hide();
  }
}

void AppDelegate::windowClosing() { windowWillClose(qobject_cast<QWindow*>(sender())); }

void AppDelegate::windowWillClose(QWindow* window) {
  if (window == nullptr || window != pairingWindow_.data()) {
    return;
  }
  pairingWindow_->deleteLater();
  pairingWindow_ = nullptr;
  pairing_->close();
}

ViewWindow* AppDelegate::makeView(const QString& view, const QVariantMap& properties,
                                  const QString& title) {
  auto* window = new ViewWindow(&engine_, ViewWindow::platformSizing());
  window->setView(viewURL(view), properties);
  window->setTitle(title);
  if (window->status() == QQuickView::Error) {
    for (const QQmlError& error : window->errors()) {
      logger_.error(error.toString().toStdString());
    }
  }
  return window;
}

void AppDelegate::showPanel() {
  if (!panelWindow_) {
    panelWindow_ =
        makeView("VantryPanel", {{"panel", QVariant::fromValue(panel_.get())}}, "Vantrykey");
    panelWindow_->setFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                           Qt::WindowMinimizeButtonHint);
    centreOnScreen(*panelWindow_);
  }
  bringForward(*panelWindow_);
  // What a user opens the panel to type is a site to block.
  panelWindow_->focusFirstTextField();
}

void AppDelegate::showPairing() {
  pairing_->open();
  if (!pairingWindow_) {
    pairingWindow_ =
        makeView("PairingView", {{"pairing", QVariant::fromValue(pairing_.get())}}, "Pair iPhone");
    pairingWindow_->setFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    connect(pairingWindow_.data(), SIGNAL(closing(QQuickCloseEvent*)), this, SLOT(windowClosing()));
    centreOnScreen(*pairingWindow_);
  }
  bringForward(*pairingWindow_);
}

void AppDelegate::registerLoginItem() {
  vantry::registerLoginItem(services_.loginItem, services_.telemetry, services_.logSink);
}

bool AppDelegate::isWindowOpen() const {
  for (const QQuickView* window : {panelWindow_.data(), pairingWindow_.data(), trayPanel_.data()}) {
    if (window != nullptr && window->isVisible()) {
      return true;
    }
  }
  return false;
}

void AppDelegate::showTrayPanel(QPoint near) {
  if (!trayPanel_) {
    trayPanel_ =
        makeView("VantryPanel", {{"panel", QVariant::fromValue(panel_.get())}}, "Vantrykey");
    // A window the window manager gives the keyboard to (a popup never gets it), which goes
    // away as a drop-down does: on a click elsewhere or Escape.
    trayPanel_->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    ViewWindow* panel = trayPanel_;
    // Only the loss of the keyboard it got while shown this time closes it: a loss that comes
    // late from the last showing must not close it again at once.
    auto focused = std::make_shared<bool>(false);
    connect(panel, &QWindow::visibleChanged, panel, [focused](bool visible) {
      if (visible) {
        *focused = false;
      }
    });
    connect(panel, &QWindow::activeChanged, panel, [panel, focused] {
      if (panel->isActive()) {
        *focused = true;
      } else if (*focused) {
        *focused = false;
        panel->hide();
      }
    });
    connect(panel, &ViewWindow::escapePressed, panel, &QWindow::hide);
  }
  trayPanel_->fitContent();
  QRect area = trayPanel_->screen() ? trayPanel_->screen()->availableGeometry() : QRect();
  QPoint at(near.x() - trayPanel_->width() / 2, near.y());
  if (area.isValid()) {
    at.setX(std::clamp(at.x(), area.left(), area.right() - trayPanel_->width()));
    at.setY(std::clamp(at.y(), area.top(), area.bottom() - trayPanel_->height()));
  }
  trayPanel_->setPosition(at);
  bringForward(*trayPanel_);
  trayPanel_->focusFirstTextField();
}

void AppDelegate::updateTrayIcon() {
  if (tray_) {
    tray_->setIcon(padlockIcon(menuBarIcon_->isLocked()));
    tray_->setToolTip(menuBarIcon_->accessibilityLabel());
  }
}

}  // namespace vantry
