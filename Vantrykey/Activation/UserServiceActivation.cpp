/*
 * Brings the filter's unit up on the session bus and reports the outcome to the delegate. The
 * order in `activate` matters: `load` finds the object path that `follow` and `property` use, and
 * `follow` connects the signal that ends the wait in `runJob`. The follower takes over only after
 * a job that ended in "done".
 */
#include "Vantrykey/Activation/UserServiceActivation.hpp"

#include <QPointer>

#include "Vantrykey/Activation/ActivationError.hpp"
#include "Vantrykey/Activation/FilterEnvironment.hpp"

namespace vantry {
namespace {

// Gives the text after the prefix in the first matching entry, or an empty string without one;
// that differs from a non-empty application version and so leads to the replacement question.
QString versionIn(const QStringList& environment) {
  for (const QString& entry : environment) {
    if (entry.startsWith(filterVersionEntry)) {
      return entry.mid(QString(filterVersionEntry).size());
    }
  }
  return {};
}

}  // namespace

// `unit_` has to be declared before `follower_`, whose constructor connects to the unit's signal.
UserServiceActivation::UserServiceActivation(QDBusConnection sessionBus, QString applicationVersion,
                                             QObject* parent)
    : QObject(parent),
      applicationVersion_(std::move(applicationVersion)),
      unit_(std::move(sessionBus), filterServiceName),
      follower_(unit_, {"The filter service stopped.", ActivationError::startFailed}) {}

QCoro::Task<> UserServiceActivation::activate(
    std::string bundleIdentifier, std::weak_ptr<SystemExtensionRequestDelegate> delegate) {
  QPointer self(this);
  const auto loadState = co_await follower_.load(delegate);
  // Without a load state there is nothing left to answer: on a refusal the follower has already
  // told the delegate.
  if (!self || !loadState) {
    co_return;
  }
  if (*loadState == "not-found") {
    answerFailure(delegate, "The filter service is not installed.", ActivationError::notInstalled);
    co_return;
  }
  if (*loadState == "masked") {
    // The user switched the service off; only the user can allow it again.
    if (auto d = delegate.lock()) {
      d->requestNeedsUserApproval();
    }
    co_return;
  }
  co_await unit_.follow();
  if (!self) {
    co_return;
  }

  const auto environment = co_await unit_.property(SystemdUnit::serviceInterface, "Environment");
  if (!self) {
    co_return;
  }
  const QString version = versionIn(environment ? environment->toStringList() : QStringList());
  const char* method = "StartUnit";
  if (version != applicationVersion_) {
    auto d = delegate.lock();
    if (!d) {
      co_return;
    }
    const auto action =
        d->actionForReplacingExtension({bundleIdentifier, version.toStdString()},
                                       {bundleIdentifier, applicationVersion_.toStdString()});
    if (action != SystemExtensionRequestDelegate::ReplacementAction::replace) {
      answerFailure(delegate, "The installed filter was kept.",
                    ActivationError::replacementDeclined);
      co_return;
    }
    // StartUnit leaves a unit that is already active as it is, so the old version would keep
    // running.
    method = "RestartUnit";
  }
  const auto job = co_await unit_.runJob(method);
  if (!self) {
    co_return;
  }
  if (const auto* refusal = std::get_if<SystemdUnit::Refusal>(&job)) {
    answerFailure(delegate, refusal->message.toStdString(), ActivationError::startFailed);
    co_return;
  }
  // A result such as "failed" or "canceled" ends the activation before the follower is given this
  // delegate.
  if (std::get<QString>(job) != "done") {
    answerFailure(delegate, "The filter service did not start.", ActivationError::startFailed);
    co_return;
  }
  // From here on the service is followed: what it does now, then every change.
  co_await follower_.answer(std::move(delegate));
}

}  // namespace vantry
