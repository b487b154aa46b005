/*
 * Holds a downloaded update back until no window is open, then runs the updater's install action,
 * unless the user runs it sooner. The updater's offer is wrapped into installNow_, and a coroutine
 * starts polling the windows; the panel and the coroutine both go through installUpdate, and
 * install clears the action before running it. Stopping waitStop_ ends the polling. Separately,
 * errors that end a cycle are filtered before they reach the log and telemetry.
 */
#include "Vantrykey/Updates.hpp"

#include <fmt/format.h>

#include <QPointer>
#include <algorithm>
#include <array>
#include <chrono>

namespace vantry {
namespace {

using namespace std::chrono_literals;

constexpr Clock::Duration windowCheckInterval = 2s;

bool isCausedByURLLoading(const UpdateError& error) {
  // Starts at the error itself and follows the underlying causes to the end of the chain.
  for (const UpdateError* cause = &error; cause != nullptr; cause = cause->underlying.get()) {
    if (cause->domain == UpdateError::urlLoadingDomain) {
      return true;
    }
  }
  return false;
}

// Outcomes that end a cycle normally or through the user's own choice.
bool isExpected(std::int64_t code) {
  using namespace UpdaterErrorCode;
  static constexpr std::array codes{noUpdateAvailable,          runningFromDiskImage,
                                    runningTranslocated,        releaseNotesEndedUnexpectedly,
                                    noTemporaryDirectory,       installationCancelled,
                                    installationAuthorisedLater};
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Offline machines and flaky networks make failed downloads common and uninteresting.
bool isWorthReporting(const UpdateError& error) {
  if (error.domain != UpdateError::updaterDomain) {
    return false;
  }
  // A 2001 with a URL-loading error anywhere beneath it stays silent; a 2001 without one is
  // reported.
  if (error.code == UpdaterErrorCode::downloadFailed) {
    return !isCausedByURLLoading(error);
  }
  return !isExpected(error.code);
}

}  // namespace

Updates::Updates(Clock& clock, std::function<bool()> isWindowOpen, TelemetryChannel telemetry,
                 std::shared_ptr<LogSink> logSink, QObject* parent)
    : QObject(parent),
      clock_(clock),
      isWindowOpen_(std::move(isWindowOpen)),
      telemetry_(std::move(telemetry)),
      logger_("com.korvane.vantrykey", "updates", std::move(logSink)) {}

Updates::~Updates() {
  cancelWait();
  // The updater keeps a plain pointer to this object and is destroyed only after this body, so it
  // is detached first.
  if (controller_) {
    controller_->setDelegate(nullptr);
  }
}

void Updates::attach(std::unique_ptr<Updater> controller) {
  controller_ = std::move(controller);
  controller_->setDelegate(this);
  // The handler is called at once, so canCheck_ is already current when attach returns.
  canCheckObservation_ =
      controller_->observeCanCheckForUpdates([self = QPointer<Updates>(this)](bool canCheck) {
        if (self) {
          self->setCanCheck(canCheck);
        }
      });
}

void Updates::checkForUpdates() {
  if (controller_) {
    controller_->checkForUpdates();
  }
}

void Updates::installUpdate() {
  // A copy: the action clears installNow_ while it runs.
  if (auto action = installNow_) {
    action();
  }
}

bool Updates::willInstallUpdateOnQuit(std::function<void()> installNow) {
  scheduleInstall(std::move(installNow));
  return true;
}

void Updates::didFinishUpdateCycle(const std::optional<UpdateError>& error) {
  if (!error || !isWorthReporting(*error)) {
    return;
  }
  logger_.error(fmt::format("update framework error {}", error->code));
  telemetry_.report(Failure::updateFailed);
}

void Updates::setCanCheck(bool canCheck) {
  if (canCheck_ == canCheck) {
    return;
  }
  canCheck_ = canCheck;
  emit canCheckChanged();
}

// An action has no equality, so every write tells the panel.
void Updates::setInstallNow(std::function<void()> installNow) {
  installNow_ = std::move(installNow);
  emit installNowChanged();
}

void Updates::scheduleInstall(std::function<void()> updaterAction) {
  cancelWait();
  setInstallNow([self = QPointer<Updates>(this), updaterAction = std::move(updaterAction)] {
    if (self) {
      self->install(updaterAction);
    }
  });
  // A stop request cannot be withdrawn, so each wait needs a fresh source.
  waitStop_ = std::stop_source();
  // Comes after setInstallNow: with no window open, the coroutine reaches installUpdate without
  // sleeping and needs the action in place.
  waitForWindows_.emplace(waitForWindowsThenInstall(waitStop_.get_token()));
}

void Updates::install(const std::function<void()>& updaterAction) {
  // Copies of the closure may outlive the first run; calling one while no action is waiting does
  // nothing.
  if (!installNow_) {
    return;
  }
  // Clearing installNow_ may destroy the closure that holds updaterAction.
  const auto action = updaterAction;
  setInstallNow(nullptr);
  cancelWait();
  logger_.log("installing the update and relaunching");
  action();
}

void Updates::cancelWait() { waitStop_.request_stop(); }

QCoro::Task<> Updates::waitForWindowsThenInstall(std::stop_token stop) {
  if (isWindowOpen_()) {
    logger_.log("update ready, waiting for the open windows to close");
  }
  while (isWindowOpen_()) {
    // Not inside the condition: g++ 12 destroys its temporaries too early there.
    const bool slept = co_await clock_.sleep(windowCheckInterval, stop);
    if (!slept) {
      co_return;
    }
  }
  // A stop can arrive after the last sleep ended normally. Without this check a superseded wait
  // would run whatever installNow_ holds by then, which may be a newer update's action.
  if (!stop.stop_requested()) {
    installUpdate();
  }
}

}  // namespace vantry
