#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "Platform/Log/Logger.hpp"
#include "Vantrykey/Clock.hpp"
#include "Vantrykey/TelemetryChannel.hpp"
#include "Vantrykey/Updater.hpp"

namespace vantry {

// The application's side of self-updating: whether the user may check now, and the installation
// of a downloaded update held back until no window is open (or the user installs at once).
class Updates final : public QObject, public UpdaterDelegate {
  Q_OBJECT
  Q_PROPERTY(bool canCheck READ canCheck NOTIFY canCheckChanged)
  Q_PROPERTY(bool hasInstallNow READ hasInstallNow NOTIFY installNowChanged)

 public:
  // isWindowOpen tells whether a window of the application is visible and can become the key
  // window.
  Updates(Clock& clock, std::function<bool()> isWindowOpen, TelemetryChannel telemetry = {},
          std::shared_ptr<LogSink> logSink = systemLogSink(), QObject* parent = nullptr);
  ~Updates() override;

  // Wires the updater in once at launch: its delegate answers come here, and its can-check flag
  // is followed from now on.
  void attach(std::unique_ptr<Updater> controller);
  Updater* controller() const { return controller_.get(); }

  bool canCheck() const { return canCheck_; }
  // Present while a downloaded update waits; calling it installs the update and relaunches.
  const std::function<void()>& installNow() const { return installNow_; }
  bool hasInstallNow() const { return static_cast<bool>(installNow_); }

  // The panel's "Check for Updates…".
  Q_INVOKABLE void checkForUpdates();
  // The panel's "Install Update and Relaunch".
  Q_INVOKABLE void installUpdate();

  // The updater's delegate answers.
  bool willInstallUpdateOnQuit(std::function<void()> installNow) override;
  void didFinishUpdateCycle(const std::optional<UpdateError>& error) override;

 signals:
  void canCheckChanged();
  void installNowChanged();

 private:
  void setCanCheck(bool canCheck);
  void setInstallNow(std::function<void()> installNow);
  void scheduleInstall(std::function<void()> updaterAction);
  void install(const std::function<void()>& updaterAction);
  void cancelWait();
  QCoro::Task<> waitForWindowsThenInstall(std::stop_token stop);

  Clock& clock_;
  std::function<bool()> isWindowOpen_;
  TelemetryChannel telemetry_;
  Logger logger_;
  std::unique_ptr<Updater> controller_;
  Updater::Observation canCheckObservation_;
  bool canCheck_ = false;
  std::function<void()> installNow_;
  std::stop_source waitStop_;
  std::optional<QCoro::Task<>> waitForWindows_;
};

}  // namespace vantry
