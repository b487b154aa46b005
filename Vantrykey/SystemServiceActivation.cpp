/*
 * Answers activation requests by watching a systemd unit. A request loads the unit, answers with a
 * failure if it cannot be used, then subscribes to its changes and reads its present state. That
 * reading and the later signals both pass through activeStateChanged, which compares them with the
 * last reported state and answers the stored delegate.
 */
#include "Vantrykey/SystemServiceActivation.hpp"

#include <QPointer>

#include "Vantrykey/ActivationError.hpp"

namespace vantry {

SystemServiceActivation::SystemServiceActivation(QDBusConnection systemBus, QObject* parent)
    : QObject(parent), unit_(std::move(systemBus), unitName) {
  connect(&unit_, &SystemdUnit::activeStateChanged, this,
          &SystemServiceActivation::activeStateChanged);
}

QCoro::Task<bool> SystemServiceActivation::isInstalled(QDBusConnection systemBus) {
  if (!systemBus.isConnected()) {
    co_return false;
  }
  SystemdUnit unit(std::move(systemBus), unitName);
  const auto loaded = co_await unit.load();
  // Null when the load was refused, which counts as not installed. A masked unit counts as
  // installed, so activate can explain the mask.
  const auto* loadState = std::get_if<QString>(&loaded);
  co_return loadState != nullptr&&* loadState != "not-found";
}

void SystemServiceActivation::submitActivationRequest(
    const std::string&, std::weak_ptr<SystemExtensionRequestDelegate> delegate) {
  activation_.emplace(activate(std::move(delegate)));
}

QCoro::Task<> SystemServiceActivation::activate(
    std::weak_ptr<SystemExtensionRequestDelegate> delegate) {
  // The object may be destroyed during any co_await below, so self is checked before members are
  // touched again.
  QPointer self(this);
  const auto loaded = co_await unit_.load();
  if (!self) {
    co_return;
  }
  if (const auto* refusal = std::get_if<SystemdUnit::Refusal>(&loaded)) {
    answerFailure(delegate, refusal->message.toStdString(), ActivationError::busError);
    co_return;
  }
  const QString& loadState = std::get<QString>(loaded);
  if (loadState == "not-found") {
    answerFailure(delegate, "The filter service vantryfilter.service is not installed.",
                  ActivationError::notInstalled);
    co_return;
  }
  if (loadState == "masked") {
    answerFailure(delegate,
                  "The filter service vantryfilter.service is switched off (masked). An "
                  "administrator can allow and start it: sudo systemctl unmask "
                  "vantryfilter.service && sudo systemctl start vantryfilter.service",
                  ActivationError::serviceMasked);
    co_return;
  }
  // Followed before it is read, so that no change falls between the two.
  co_await unit_.follow();
  if (!self) {
    co_return;
  }
  // Set before the read, so a change signalled meanwhile is answered too; if the read then gives
  // the same state, reportedRunning_ suppresses the repeat.
  delegate_ = delegate;
  const auto state = co_await unit_.property(SystemdUnit::unitInterface, "ActiveState");
  if (!self) {
    co_return;
  }
  if (!state) {
    answerFailure(delegate, "systemd did not say whether the filter service runs.",
                  ActivationError::busError);
    co_return;
  }
  activeStateChanged(state->toString());
}

void SystemServiceActivation::activeStateChanged(const QString& state) {
  const auto running = SystemdUnit::isRunning(state);
  // A state in transition has no value and is skipped: inactive, activating, active gives one
  // failure, then one completion. Going from active to reloading stays true and gives nothing new.
  if (delegate_.expired() || !running || running == reportedRunning_) {
    return;
  }
  reportedRunning_ = running;
  if (*running) {
    answerCompleted(delegate_);
  } else {
    answerFailure(delegate_,
                  "The filter service vantryfilter.service is not running. It filters the whole "
                  "computer, so only an administrator can start it: sudo systemctl start "
                  "vantryfilter.service",
                  ActivationError::serviceNotRunning);
  }
}

}  // namespace vantry
