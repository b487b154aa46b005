/*
 * Turns an activation request into a chain of awaited calls on the unit and ends it at the first
 * step that settles the outcome. The coroutine kept in activation_ loads the unit, sorts out
 * missing and masked ones, follows it, compares versions and runs a job. Only after the job
 * succeeds does it store delegate_, which lets activeStateChanged answer, both for the state
 * activate reads itself and for later signals from the unit. reportedRunning_ is shared by these
 * two ways in, so the same state is not answered twice.
 */
#include "Vantrykey/UserServiceActivation.hpp"

#include <QPointer>

#include "Vantrykey/ActivationError.hpp"

namespace vantry {
namespace {

constexpr auto versionVariable = "VANTRY_FILTER_VERSION=";

// The first matching entry wins: "VANTRY_FILTER_VERSION=1.4" gives "1.4". Without a match the
// result is a null string, which compares equal to an empty version.
QString versionIn(const QStringList& environment) {
  for (const QString& entry : environment) {
    if (entry.startsWith(versionVariable)) {
      return entry.mid(QString(versionVariable).size());
    }
  }
  return {};
}

}  // namespace

UserServiceActivation::UserServiceActivation(QDBusConnection sessionBus, QString applicationVersion,
                                             QObject* parent)
    : QObject(parent),
      applicationVersion_(std::move(applicationVersion)),
      unit_(std::move(sessionBus), unitName) {
  connect(&unit_, &SystemdUnit::activeStateChanged, this,
          &UserServiceActivation::activeStateChanged);
}

void UserServiceActivation::submitActivationRequest(
    const std::string& bundleIdentifier, std::weak_ptr<SystemExtensionRequestDelegate> delegate) {
  activation_.emplace(activate(bundleIdentifier, std::move(delegate)));
}

QCoro::Task<> UserServiceActivation::activate(
    std::string bundleIdentifier, std::weak_ptr<SystemExtensionRequestDelegate> delegate) {
  // This object can be destroyed during a co_await. self is then null, so each resumption checks
  // it before touching a member; the arguments were taken by value and live in the coroutine
  // frame.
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
    answerFailure(delegate, "The filter service is not installed.", ActivationError::notInstalled);
    co_return;
  }
  if (loadState == "masked") {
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
  // A failed property read counts as an empty version, so it leads to the replacement question
  // unless applicationVersion_ is empty too.
  const QString version = versionIn(environment ? environment->toStringList() : QStringList());
  // StartUnit leaves a running service as it is, which is enough for equal versions; replacing
  // needs RestartUnit to end the old process.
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
  if (std::get<QString>(job) != "done") {
    answerFailure(delegate, "The filter service did not start.", ActivationError::startFailed);
    co_return;
  }
  // From here on the service is followed: what it does now, then every change.
  delegate_ = delegate;
  // The signal tells only of changes, so a service that is already running would go unanswered
  // without this reading.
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

void UserServiceActivation::activeStateChanged(const QString& state) {
  const auto running = SystemdUnit::isRunning(state);
  // A state without a clear running value is skipped. reportedRunning_ starts empty, so the first
  // clear one passes: true, true, false gives one completed, then one failure.
  if (delegate_.expired() || !running || running == reportedRunning_) {
    return;
  }
  reportedRunning_ = running;
  if (*running) {
    answerCompleted(delegate_);
  } else {
    answerFailure(delegate_, "The filter service stopped.", ActivationError::startFailed);
  }
}

}  // namespace vantry
