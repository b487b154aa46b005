/*
 * Turns the ActiveState of a unit into answers for an activation's delegate. The state that
 * `answer` reads once and the states the unit signals later both go through activeStateChanged,
 * which drops repeats. Signals that come before `answer` has stored a delegate are dropped too.
 */
#include "Vantrykey/Activation/SystemdUnitFollower.hpp"

#include <QPointer>

namespace vantry {

SystemdUnitFollower::SystemdUnitFollower(SystemdUnit& unit, Stopped stopped, QObject* parent)
    : QObject(parent), unit_(unit), stopped_(std::move(stopped)) {
  connect(&unit_, &SystemdUnit::activeStateChanged, this, &SystemdUnitFollower::activeStateChanged);
}

QCoro::Task<std::optional<QString>> SystemdUnitFollower::load(
    std::weak_ptr<SystemExtensionRequestDelegate> delegate) {
  // The follower can be destroyed while the call is awaited, so members are touched again only
  // after `self` is checked.
  QPointer self(this);
  const auto loaded = co_await unit_.load();
  if (!self) {
    co_return std::nullopt;
  }
  if (const auto* refusal = std::get_if<SystemdUnit::Refusal>(&loaded)) {
    answerFailure(delegate, refusal->message.toStdString(), ActivationError::busError);
    co_return std::nullopt;
  }
  co_return std::get<QString>(loaded);
}

QCoro::Task<> SystemdUnitFollower::answer(std::weak_ptr<SystemExtensionRequestDelegate> delegate) {
  QPointer self(this);
  // Changes that arrive while the state is read are answered as they come.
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

void SystemdUnitFollower::activeStateChanged(const QString& state) {
  const auto running = SystemdUnit::isRunning(state);
  // The states active, reloading, active give one completed, since both count as running;
  // deactivating has no value and is passed over.
  if (delegate_.expired() || !running || running == reportedRunning_) {
    return;
  }
  reportedRunning_ = running;
  if (*running) {
    answerCompleted(delegate_);
  } else {
    answerFailure(delegate_, stopped_.message, stopped_.code);
  }
}

}  // namespace vantry
