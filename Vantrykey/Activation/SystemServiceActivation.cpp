/*
 * Activates the filter through its systemd unit on the system bus, without asking systemd to start
 * it: where an administrator has to act, the failure text gives the command. A request first reads
 * the unit's load state, then follows the unit, and last lets follower_ answer the delegate.
 */
#include "Vantrykey/Activation/SystemServiceActivation.hpp"

#include <QPointer>

#include "Vantrykey/Activation/ActivationError.hpp"

namespace vantry {

// follower_ is built from unit_, so unit_ has to be initialized first.
SystemServiceActivation::SystemServiceActivation(QDBusConnection systemBus, QObject* parent)
    : QObject(parent),
      unit_(std::move(systemBus), filterServiceName),
      follower_(unit_, {"The filter service vantryfilter.service is not running. It filters the "
                        "whole computer, so only an administrator can start it: sudo systemctl "
                        "start vantryfilter.service",
                        ActivationError::serviceNotRunning}) {}

QCoro::Task<bool> SystemServiceActivation::isInstalled(QDBusConnection systemBus) {
  if (!systemBus.isConnected()) {
    co_return false;
  }
  SystemdUnit unit(std::move(systemBus), filterServiceName);
  const auto loaded = co_await unit.load();
  const auto* loadState = std::get_if<QString>(&loaded);
  // A result that holds no text counts as not installed. A masked unit counts as installed, so
  // ActivationChooser still picks this class and the user is told about the mask instead of
  // getting a child filter.
  const bool installed = loadState != nullptr && *loadState != "not-found";
  co_return installed;
}

QCoro::Task<> SystemServiceActivation::activate(
    std::string, std::weak_ptr<SystemExtensionRequestDelegate> delegate) {
  QPointer self(this);
  const auto loadState = co_await follower_.load(delegate);
  if (!self || !loadState) {
    co_return;
  }
  // Possible even after isInstalled said yes, since the unit can be removed between the two reads.
  if (*loadState == "not-found") {
    answerFailure(delegate, "The filter service vantryfilter.service is not installed.",
                  ActivationError::notInstalled);
    co_return;
  }
  if (*loadState == "masked") {
    answerFailure(delegate,
                  "The filter service vantryfilter.service is switched off (masked). An "
                  "administrator can allow and start it: sudo systemctl unmask "
                  "vantryfilter.service && sudo systemctl start vantryfilter.service",
                  ActivationError::serviceMasked);
    co_return;
  }
  // Followed before it is read, so that no change falls between the two.
  co_await unit_.follow();
  // follower_ is a member, so it must not be used once the object has gone during the wait.
  if (!self) {
    co_return;
  }
  co_await follower_.answer(std::move(delegate));
}

}  // namespace vantry
