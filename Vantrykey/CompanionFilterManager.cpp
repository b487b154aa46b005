#include "Vantrykey/CompanionFilterManager.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QCoro/QCoroDBus>
#include <chrono>

namespace vantry {
namespace {

using namespace std::chrono_literals;

constexpr auto systemdService = "org.freedesktop.systemd1";
constexpr auto systemdPath = "/org/freedesktop/systemd1";
constexpr auto managerInterface = "org.freedesktop.systemd1.Manager";
constexpr auto unitInterface = "org.freedesktop.systemd1.Unit";
constexpr auto serviceInterface = "org.freedesktop.systemd1.Service";
constexpr auto versionVariable = "VANTRY_FILTER_VERSION=";

// How long a starting unit may take to become active, looked at every quarter second.
constexpr Clock::Duration activePollInterval = 250ms;
constexpr int activePolls = 120;

// Error codes of our own, for the messages the user sees.
enum ErrorCode : std::int64_t {
  busError = 1,
  notInstalled = 2,
  startFailed = 3,
  replacementDeclined = 4,
  childStopped = 5,
};

void answerFailure(const std::weak_ptr<SystemExtensionRequestDelegate>& weak, std::string text,
                   std::int64_t code) {
  if (auto delegate = weak.lock()) {
    delegate->requestDidFail(PlatformError{std::move(text), code});
  }
}

QVariant unitProperty(const QString& unitPath, const char* interface, const char* name) {
  QDBusInterface properties(systemdService, unitPath, "org.freedesktop.DBus.Properties",
                            QDBusConnection::sessionBus());
  QDBusReply<QVariant> reply = properties.call("Get", interface, name);
  return reply.isValid() ? reply.value() : QVariant();
}

QString installedVersion(const QString& unitPath) {
  const QStringList environment =
      unitProperty(unitPath, serviceInterface, "Environment").toStringList();
  for (const QString& entry : environment) {
    if (entry.startsWith(versionVariable)) {
      return entry.mid(QString(versionVariable).size());
    }
  }
  return {};
}

}  // namespace

CompanionFilterManager::CompanionFilterManager(Clock& clock, QString applicationVersion,
                                               QString filterProgram, QStringList filterArguments,
                                               QObject* parent)
    : QObject(parent),
      clock_(clock),
      applicationVersion_(std::move(applicationVersion)),
      filterProgram_(std::move(filterProgram)),
      filterArguments_(std::move(filterArguments)) {}

CompanionFilterManager::~CompanionFilterManager() {
  if (child_) {
    child_->disconnect(this);
    child_->terminate();
    child_->waitForFinished(2000);
  }
}

bool CompanionFilterManager::hasSystemdUserInstance() {
  auto bus = QDBusConnection::sessionBus();
  return bus.isConnected() && bus.interface()->isServiceRegistered(systemdService);
}

void CompanionFilterManager::submitActivationRequest(
    const std::string& bundleIdentifier, std::weak_ptr<SystemExtensionRequestDelegate> delegate) {
  if (hasSystemdUserInstance()) {
    serviceActivation_.emplace(activateUserService(bundleIdentifier, std::move(delegate)));
  } else {
    startChild(std::move(delegate));
  }
}

QCoro::Task<> CompanionFilterManager::activateUserService(
    std::string bundleIdentifier, std::weak_ptr<SystemExtensionRequestDelegate> delegate) {
  QDBusInterface manager(systemdService, systemdPath, managerInterface,
                         QDBusConnection::sessionBus());
  const QDBusReply<QDBusObjectPath> loaded = co_await manager.asyncCall("LoadUnit", unitName);
  if (!loaded.isValid()) {
    answerFailure(delegate, loaded.error().message().toStdString(), busError);
    co_return;
  }
  const QString unitPath = loaded.value().path();
  const QString loadState = unitProperty(unitPath, unitInterface, "LoadState").toString();
  if (loadState == "not-found") {
    answerFailure(delegate, "The filter service is not installed.", notInstalled);
    co_return;
  }
  if (loadState == "masked") {
    // The user switched the service off; only the user can allow it again.
    if (auto d = delegate.lock()) {
      d->requestNeedsUserApproval();
    }
    co_return;
  }

  const QString version = installedVersion(unitPath);
  const char* method = "StartUnit";
  if (version != applicationVersion_) {
    auto d = delegate.lock();
    if (!d) {
      co_return;
    }
    const auto action = d->actionForReplacingExtension(
        {bundleIdentifier, version.toStdString()},
        {bundleIdentifier, applicationVersion_.toStdString()});
    if (action != SystemExtensionRequestDelegate::ReplacementAction::replace) {
      answerFailure(delegate, "The installed filter was kept.", replacementDeclined);
      co_return;
    }
    method = "RestartUnit";
  }
  const QDBusReply<QDBusObjectPath> job = co_await manager.asyncCall(method, unitName, "replace");
  if (!job.isValid()) {
    answerFailure(delegate, job.error().message().toStdString(), startFailed);
    co_return;
  }
  for (int poll = 0; poll < activePolls; ++poll) {
    const QString state = unitProperty(unitPath, unitInterface, "ActiveState").toString();
    if (state == "active") {
      if (auto d = delegate.lock()) {
        d->requestDidFinish(SystemExtensionRequestDelegate::completed);
      }
      co_return;
    }
    if (state == "failed") {
      break;
    }
    const bool slept = co_await clock_.sleep(activePollInterval);
    if (!slept) {
      co_return;
    }
  }
  answerFailure(delegate, "The filter service did not start.", startFailed);
}

void CompanionFilterManager::startChild(std::weak_ptr<SystemExtensionRequestDelegate> delegate) {
  if (child_) {
    child_->disconnect(this);
    child_->terminate();
    child_->waitForFinished(2000);
  }
  child_ = std::make_unique<QProcess>();
  child_->setProcessChannelMode(QProcess::ForwardedChannels);
  QProcess* child = child_.get();
  connect(child, &QProcess::started, this, [delegate] {
    if (auto d = delegate.lock()) {
      d->requestDidFinish(SystemExtensionRequestDelegate::completed);
    }
  });
  connect(child, &QProcess::errorOccurred, this, [delegate, child](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) {
      answerFailure(delegate, child->errorString().toStdString(), startFailed);
    }
  });
  connect(child, &QProcess::finished, this, [delegate](int exitCode, QProcess::ExitStatus status) {
    answerFailure(delegate,
                  status == QProcess::CrashExit
                      ? std::string("The filter stopped unexpectedly.")
                      : "The filter stopped with exit code " + std::to_string(exitCode) + ".",
                  childStopped);
  });
  // The program and its arguments are passed as a list, never through a shell.
  child->start(filterProgram_, filterArguments_);
}

}  // namespace vantry
