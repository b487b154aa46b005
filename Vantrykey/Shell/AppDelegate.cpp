#include "Vantrykey/Shell/AppDelegate.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

#include "Vantrykey/LoginItemRegistration.hpp"
#include "Vantrykey/Shell/PadlockIcon.hpp"
#include "Vantrykey/qml/ViewTypes.hpp"

namespace vantry {

AppDelegate::AppDelegate(Services services, QObject* parent)
    : QObject(parent),
      services_(std::move(services)),
      updates_(std::make_unique<Updates>(
          services_.clock, [this] { return isWindowOpen(); }, services_.telemetry,
          services_.logSink)),
      logger_("com.korvane.vantrykey", "app", services_.logSink),
      viewClock_(services_.clock) {
  if (services_.startTelemetry) {
    services_.startTelemetry();
  }
  model_ = std::make_unique<VantryModel>(services_.store, services_.extensions,
                                         services_.telemetry, services_.logSink);
  link_ = std::make_unique<RelayLink>(
      *model_,
      RelayLink::Platform{services_.clock, services_.session, services_.pathMonitor,
                          services_.wake, services_.defaults,
                          [name = services_.computerName] { return name; }},
      services_.relayBaseURL, services_.telemetry, services_.logSink);

  appearance_.readDesktop();
  prepareViewEngine(engine_, appearance_, viewClock_);
  panel_ = std::make_unique<PanelPresenter>(*model_, *link_, *updates_,
                                            [this] { showPairing(); }, services_.computerName);
  pairing_ = std::make_unique<PairingPresenter>(*link_, *model_);
  menuBarIcon_ = std::make_unique<MenuBarIcon>(*model_);
}

AppDelegate::~AppDelegate() {
  // The views go before the objects they show.
  delete trayPanel_;
  delete pairingWindow_;
  delete panelWindow_;
}

void AppDelegate::applicationDidFinishLaunching() {
  services_.telemetry.capture(ProductEvent::appLaunched());
  model_->start();
  link_->start();
  registerLoginItem();
  if (services_.makeUpdater) {
    updates_->attach(services_.makeUpdater());
  }

  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_ = std::make_unique<QSystemTrayIcon>();
    connect(menuBarIcon_.get(), &MenuBarIcon::changed, this, &AppDelegate::updateTrayIcon);
    connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](auto reason) {
      if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context) {
        showTrayPanel(tray_->geometry().isValid() ? tray_->geometry().bottomLeft() : QCursor::pos());
      }
    });
    updateTrayIcon();
    tray_->show();
  } else {
    // Without a tray the panel window is the only way in.
    logger_.log("no system tray: showing the control panel window");
    showPanel();
  }
}

bool AppDelegate::applicationShouldHandleReopen() {
  showPanel();
  return false;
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

QQuickView* AppDelegate::makeView(const QString& view, const QVariantMap& properties,
                                  const QString& title) {
  auto* window = new QQuickView(&engine_, nullptr);
  window->setInitialProperties(properties);
  window->setResizeMode(QQuickView::SizeViewToRootObject);
  window->setSource(viewURL(view));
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
    panelWindow_ = makeView("VantryPanel", {{"panel", QVariant::fromValue(panel_.get())}},
                            "Vantrykey");
    panelWindow_->setFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                           Qt::WindowMinimizeButtonHint);
    if (QScreen* screen = panelWindow_->screen()) {
      panelWindow_->setPosition(screen->availableGeometry().center() -
                                QPoint(panelWindow_->width() / 2, panelWindow_->height() / 2));
    }
  }
  panelWindow_->show();
  panelWindow_->raise();
  panelWindow_->requestActivate();
}

void AppDelegate::showPairing() {
  pairing_->open();
  if (!pairingWindow_) {
    pairingWindow_ = makeView("PairingView", {{"pairing", QVariant::fromValue(pairing_.get())}},
                              "Pair iPhone");
    pairingWindow_->setFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    pairingWindow_->setMinimumSize(QSize(320, 360));
    pairingWindow_->setMaximumSize(QSize(320, 360));
    QQuickView* window = pairingWindow_;
    connect(window, SIGNAL(closing(QQuickCloseEvent*)), this, SLOT(windowClosing()));
    if (QScreen* screen = window->screen()) {
      window->setPosition(screen->availableGeometry().center() - QPoint(160, 180));
    }
  }
  pairingWindow_->show();
  pairingWindow_->raise();
  pairingWindow_->requestActivate();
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
    trayPanel_ = makeView("VantryPanel", {{"panel", QVariant::fromValue(panel_.get())}},
                          "Vantrykey");
    trayPanel_->setFlags(Qt::Popup | Qt::FramelessWindowHint);
  }
  if (trayPanel_->isVisible()) {
    trayPanel_->hide();
    return;
  }
  QRect area = trayPanel_->screen() ? trayPanel_->screen()->availableGeometry() : QRect();
  QPoint at(near.x() - trayPanel_->width() / 2, near.y());
  if (area.isValid()) {
    at.setX(std::clamp(at.x(), area.left(), area.right() - trayPanel_->width()));
    at.setY(std::clamp(at.y(), area.top(), area.bottom() - trayPanel_->height()));
  }
  trayPanel_->setPosition(at);
  trayPanel_->show();
  trayPanel_->requestActivate();
}

void AppDelegate::updateTrayIcon() {
  if (tray_) {
    tray_->setIcon(padlockIcon(menuBarIcon_->isLocked()));
    tray_->setToolTip(menuBarIcon_->accessibilityLabel());
  }
}

}  // namespace vantry
