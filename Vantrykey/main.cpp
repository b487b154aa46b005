// vantrykey: the tray application. Wires the system's facilities into the delegate and runs.
//
// Settings (environment): VANTRY_RELAY_URL (else the VANTRY_RELAY_BASE_URL build setting, empty
// by default: no relay), VANTRY_RELAY_CA (an extra certificate authority for a development
// relay), VANTRY_FILTER_PROGRAM and VANTRY_FILTER_ARGUMENTS (the filter the application starts
// when no service runs it), VANTRY_STORE_SOCKET (the store service's socket, else
// /run/vantrykey/store.sock where it is there), VANTRY_STORE_DIR (the filter configuration's
// directory, where no service keeps it), VANTRY_TELEMETRY=off (no telemetry).
#include <QApplication>
#include <QDBusConnection>
#include <QSettings>
#include <QStandardPaths>
#include <csignal>

#include "Platform/InfoDictionary/InfoDictionary.hpp"
#include "VantryTelemetry/Telemetry.hpp"
#include "VantryTelemetry/TelemetryConfiguration.hpp"
#include "VantryTelemetry/TelemetryOptOut.hpp"
#include "Vantrykey/Activation/ActivationChooser.hpp"
#include "Vantrykey/ApplicationStores.hpp"
#include "Vantrykey/LocalizedHostName.hpp"
#include "Vantrykey/LogindWakeNotifier.hpp"
#include "Vantrykey/PackageManagedUpdater.hpp"
#include "Vantrykey/QtClock.hpp"
#include "Vantrykey/QtNetworkPathMonitor.hpp"
#include "Vantrykey/QtWebSocketSession.hpp"
#include "Vantrykey/QuitOnSignals.hpp"
#include "Vantrykey/Shell/AppDelegate.hpp"
#include "Vantrykey/Shell/RunningInstance.hpp"
#include "Vantrykey/XdgAutostartLoginItem.hpp"

namespace {

QString setting(const char* name, const QString& fallback = {}) {
  const QByteArray value = qgetenv(name);
  return value.isEmpty() ? fallback : QString::fromLocal8Bit(value);
}

std::optional<std::string> optionalSetting(const char* name) {
  const QString value = setting(name);
  return value.isEmpty() ? std::nullopt : std::optional(value.toStdString());
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Vantrykey");
  QApplication::setOrganizationDomain("korvane.com");
  QApplication::setApplicationVersion(VANTRY_VERSION);
  QApplication::setQuitOnLastWindowClosed(false);
  // Declared before everything it must let unwind, the filter child above all.
  vantry::QuitOnSignals quitOnSignals({SIGTERM, SIGINT, SIGHUP});

  // Opening the application again while it runs reopens the running one, which may raise its
  // window with this launch's activation token.
  vantry::RunningInstance instance(vantry::RunningInstance::defaultName());
  if (vantry::RunningInstance::forward(instance.name(),
                                       qEnvironmentVariable("XDG_ACTIVATION_TOKEN"))) {
    return 0;
  }
  instance.listen();

  vantry::QtClock clock;
  auto stores = vantry::ApplicationStores::choose(optionalSetting("VANTRY_STORE_DIR"));
  vantry::ActivationChooser extensions({
      .systemBus = QDBusConnection::systemBus(),
      .sessionBus = QDBusConnection::sessionBus(),
      .applicationVersion = VANTRY_VERSION,
      .owner = instance.name(),
      .filterProgram =
          setting("VANTRY_FILTER_PROGRAM", QApplication::applicationDirPath() + "/VantryFilter"),
      .filterArguments = setting("VANTRY_FILTER_ARGUMENTS").split(' ', Qt::SkipEmptyParts),
  });
  vantry::XdgAutostartLoginItem loginItem(QApplication::applicationFilePath());
  vantry::QtWebSocketSession session(optionalSetting("VANTRY_RELAY_CA"));
  vantry::QtNetworkPathMonitor pathMonitor;
  vantry::LogindWakeNotifier wake;
  QSettings defaults;

  vantry::AppDelegate delegate({
      .clock = clock,
      .store = *stores.configuration,
      .extensions = extensions,
      .loginItem = loginItem,
      .session = session,
      .pathMonitor = pathMonitor,
      .wake = wake,
      .defaults = defaults,
      .makeUpdater = [] { return std::make_unique<vantry::PackageManagedUpdater>(); },
      // Without an installed information dictionary no service is configured; the user's own
      // choice comes first.
      .startTelemetry =
          [&defaults] {
            if (vantry::telemetryTurnedOff(
                    qgetenv(vantry::telemetryEnvironmentVariable).toStdString(),
                    defaults.value(vantry::telemetrySettingKey).toString().toStdString())) {
              return;
            }
            vantry::Telemetry::start(vantry::TelemetryConfiguration::fromInfoDictionary(
                vantry::loadInfoDictionary().value_or(vantry::PropertyList::Dictionary{})));
          },
      .relayBaseURL = setting("VANTRY_RELAY_URL", VANTRY_RELAY_BASE_URL).toStdString(),
      .computerName = vantry::localizedHostName(),
      .phoneKeys = stores.phoneKeys.get(),
      .editing = stores.editing,
  });
  QObject::connect(&instance, &vantry::RunningInstance::reopened,
                   [&](const QString& activationToken) {
                     delegate.applicationShouldHandleReopen(activationToken);
                   });
  QMetaObject::invokeMethod(
      &app, [&] { delegate.applicationDidFinishLaunching(); }, Qt::QueuedConnection);
  const int status = QApplication::exec();
  // The relay link's tasks need the event loop to end; they end here, not left suspended.
  delegate.applicationWillTerminate();
  // Telemetry winds down here, in bounded time, rather than during static destruction.
  vantry::Telemetry::stop();
  return status;
}
