#pragma once

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickView>
#include <QSettings>
#include <QSystemTrayIcon>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Log/Logger.hpp"
#include "Vantrykey/DesktopAppearance.hpp"
#include "Vantrykey/LoginItemService.hpp"
#include "Vantrykey/MenuBarIcon.hpp"
#include "Vantrykey/PairingPresenter.hpp"
#include "Vantrykey/PanelPresenter.hpp"
#include "Vantrykey/RelayLink/RelayLink.hpp"
#include "Vantrykey/Shell/TrayHost.hpp"
#include "Vantrykey/Shell/ViewWindow.hpp"
#include "Vantrykey/Updater.hpp"
#include "Vantrykey/Updates.hpp"
#include "Vantrykey/VantryModel.hpp"
#include "Vantrykey/ViewClock.hpp"

namespace vantry {

// Owns the application's long-lived objects, starts them in a fixed order at launch, and opens
// its windows: the control panel, the pairing window and the tray item's drop-down panel. The
// tray item is there while the desktop has a tray; without one the panel window is shown.
class AppDelegate final : public QObject {
  Q_OBJECT

 public:
  // The system facilities the application runs on; each must outlive the delegate.
  struct Services {
    Clock& clock;
    FilterConfigurationStore& store;
    SystemExtensionManager& extensions;
    LoginItemService& loginItem;
    WebSocketSession& session;
    NetworkPathMonitor& pathMonitor;
    WakeNotifier& wake;
    QSettings& defaults;
    std::function<std::unique_ptr<Updater>()> makeUpdater;
    std::function<void()> startTelemetry;
    std::string relayBaseURL;
    std::optional<std::string> computerName;
    // Where the system service keeps the store: the phone's key, and the store itself as the
    // keeper of the edits; none to keep the key in the user defaults and write the state.
    PhoneKeyStore* phoneKeys = nullptr;
    EditingStore* editing = nullptr;
    std::shared_ptr<LogSink> logSink = systemLogSink();
    TelemetryChannel telemetry = {};
    // Where the desktop's tray is looked for.
    QDBusConnection desktopBus = QDBusConnection::sessionBus();
  };

  explicit AppDelegate(Services services, QObject* parent = nullptr);
  ~AppDelegate() override;

  // Once, right after the event loop ended: stops the relay link and runs the loop a little
  // longer, until the link's tasks have ended or `bound` has passed, whichever comes first.
  void applicationWillTerminate(std::chrono::milliseconds bound = std::chrono::seconds(2));

  // Once, when the application has finished launching.
  void applicationDidFinishLaunching();
  // The user opened the running application again: shows the panel, raised with the launch's
  // activation token where it has one; the answer is false.
  bool applicationShouldHandleReopen(const QString& activationToken = {});
  // A window of the delegate is closing.
  void windowWillClose(QWindow* window);

  void showPanel();
  void showPairing();
  void registerLoginItem();

  VantryModel& model() { return *model_; }
  RelayLink& link() { return *link_; }
  Updates& updates() { return *updates_; }
  QQuickView* panelWindow() const { return panelWindow_; }
  QQuickView* pairingWindow() const { return pairingWindow_; }
  QQuickView* trayPanel() const { return trayPanel_; }
  QSystemTrayIcon* trayItem() const { return tray_.get(); }

 private slots:
  void windowClosing();

 private:
  bool isWindowOpen() const;
  ViewWindow* makeView(const QString& view, const QVariantMap& properties, const QString& title);
  void openFromTray(bool toggles);
  void startTray();
  void trayHostChanged(bool present);
  void showTray();
  void showTrayPanel(QPoint near);
  void updateTrayIcon();

  Services services_;
  // In the order they are made.
  std::unique_ptr<Updates> updates_;
  Logger logger_;
  QPointer<ViewWindow> panelWindow_;
  QPointer<ViewWindow> pairingWindow_;
  std::unique_ptr<VantryModel> model_;
  std::unique_ptr<RelayLink> link_;

  ViewClock viewClock_;
  DesktopAppearance appearance_;
  QQmlEngine engine_;
  std::unique_ptr<PanelPresenter> panel_;
  std::unique_ptr<PairingPresenter> pairing_;
  std::unique_ptr<MenuBarIcon> menuBarIcon_;
  TrayHost trayHost_;
  std::unique_ptr<QMenu> trayMenu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  QPointer<ViewWindow> trayPanel_;
};

}  // namespace vantry
