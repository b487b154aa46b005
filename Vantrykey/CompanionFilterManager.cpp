#include "Vantrykey/CompanionFilterManager.hpp"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QCoro/QCoroDBus>
#include <QCoro/QCoroSignal>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <system_error>

namespace vantry {
namespace {

using namespace std::chrono_literals;

constexpr auto systemdService = "org.freedesktop.systemd1";
constexpr auto systemdPath = "/org/freedesktop/systemd1";
constexpr auto managerInterface = "org.freedesktop.systemd1.Manager";
constexpr auto unitInterface = "org.freedesktop.systemd1.Unit";
constexpr auto serviceInterface = "org.freedesktop.systemd1.Service";
constexpr auto versionVariable = "VANTRY_FILTER_VERSION=";
constexpr auto ownerVariable = "VANTRY_FILTER_OWNER=";

// How long a starting unit may take to become active, looked at every quarter second.
constexpr Clock::Duration activePollInterval = 250ms;
constexpr int activePolls = 120;
// How long a filter that already runs has to stop after it was asked, and again after it was
// killed.
constexpr std::chrono::milliseconds stopTimeout = 5s;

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

// One entry of a running process's environment; empty when it has none or cannot be read.
QString environmentEntry(pid_t pid, const char* prefix) {
  QFile environment(QString("/proc/%1/environ").arg(pid));
  if (!environment.open(QIODevice::ReadOnly)) {
    return {};
  }
  for (const QByteArray& entry : environment.readAll().split('\0')) {
    if (entry.startsWith(prefix)) {
      return QString::fromUtf8(entry.mid(qstrlen(prefix)));
    }
  }
  return {};
}

// This user's other processes that run `program` and were started for `owner`.
std::vector<pid_t> runningInstances(const QString& program, const QString& owner) {
  const std::string wanted = QFileInfo(program).canonicalFilePath().toStdString();
  std::vector<pid_t> found;
  std::error_code error;
  if (wanted.empty()) {
    return found;
  }
  // Processes come and go while the list is read: a vanished one is passed over.
  for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const pid_t pid = std::stoi(name);
    struct stat info {};
    if (pid == ::getpid() || ::stat(entry->path().c_str(), &info) != 0 ||
        info.st_uid != ::getuid()) {
      continue;
    }
    std::error_code unreadable;
    std::string executable =
        std::filesystem::read_symlink(entry->path() / "exe", unreadable).string();
    // A program replaced on disk since it started still counts as that program.
    constexpr std::string_view replaced = " (deleted)";
    if (executable.ends_with(replaced)) {
      executable.resize(executable.size() - replaced.size());
    }
    if (!unreadable && executable == wanted && environmentEntry(pid, ownerVariable) == owner) {
      found.push_back(pid);
    }
  }
  return found;
}

// The end of a process named by a descriptor, as a signal a coroutine can await.
class ProcessEnd final : public QObject {
  Q_OBJECT

 public:
  explicit ProcessEnd(int process) : notifier_(process, QSocketNotifier::Read) {
    connect(&notifier_, &QSocketNotifier::activated, this, [this] {
      notifier_.setEnabled(false);
      emit ended();
    });
  }

 signals:
  void ended();

 private:
  QSocketNotifier notifier_;
};

// Asks the process to stop, kills it if it has not stopped in time, and tells whether it is gone.
// The process is named by a descriptor, so a recycled process id is never signalled.
QCoro::Task<bool> stopProcess(pid_t pid) {
  // Called directly: glibc 2.36 declares its wrappers without C linkage for C++.
  const int process = int(::syscall(SYS_pidfd_open, pid, 0));
  if (process < 0) {
    co_return errno == ESRCH;
  }
  bool gone = false;
  {
    ProcessEnd end(process);
    for (const int signal : {SIGTERM, SIGKILL}) {
      if (::syscall(SYS_pidfd_send_signal, process, signal, nullptr, 0) != 0) {
        gone = errno == ESRCH;
        break;
      }
      if ((co_await qCoro(&end, &ProcessEnd::ended, stopTimeout)).has_value()) {
        gone = true;
        break;
      }
    }
  }
  ::close(process);
  co_return gone;
}

}  // namespace

CompanionFilterManager::CompanionFilterManager(Clock& clock, QString applicationVersion,
                                               QString owner, QString filterProgram,
                                               QStringList filterArguments, QObject* parent)
    : QObject(parent),
      clock_(clock),
      applicationVersion_(std::move(applicationVersion)),
      owner_(std::move(owner)),
      filterProgram_(std::move(filterProgram)),
      filterArguments_(std::move(filterArguments)) {}

CompanionFilterManager::~CompanionFilterManager() { stopChild(); }

void CompanionFilterManager::stopChild() {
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
    activation_.emplace(activateUserService(bundleIdentifier, std::move(delegate)));
  } else {
    activation_.emplace(activateChild(bundleIdentifier, std::move(delegate)));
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
    const auto action =
        d->actionForReplacingExtension({bundleIdentifier, version.toStdString()},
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

QCoro::Task<> CompanionFilterManager::activateChild(
    std::string bundleIdentifier, std::weak_ptr<SystemExtensionRequestDelegate> delegate) {
  // Our own earlier child first, so that only others are found.
  stopChild();
  child_.reset();
  for (const pid_t running : runningInstances(filterProgram_, owner_)) {
    auto d = delegate.lock();
    if (!d) {
      co_return;
    }
    const auto action = d->actionForReplacingExtension(
        {bundleIdentifier, environmentEntry(running, versionVariable).toStdString()},
        {bundleIdentifier, applicationVersion_.toStdString()});
    d.reset();
    if (action != SystemExtensionRequestDelegate::ReplacementAction::replace) {
      answerFailure(delegate, "The filter that was already running was kept.", replacementDeclined);
      co_return;
    }
    if (!co_await stopProcess(running)) {
      answerFailure(delegate, "The filter that was already running could not be stopped.",
                    startFailed);
      co_return;
    }
  }
  startChild(std::move(delegate));
}

void CompanionFilterManager::startChild(std::weak_ptr<SystemExtensionRequestDelegate> delegate) {
  child_ = std::make_unique<QProcess>();
  child_->setProcessChannelMode(QProcess::ForwardedChannels);
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QString(versionVariable).chopped(1), applicationVersion_);
  environment.insert(QString(ownerVariable).chopped(1), owner_);
  child_->setProcessEnvironment(environment);
  // The filter ends with the application, even when the application is killed: the kernel sends
  // it SIGTERM when its parent dies. Had the parent died before the request took hold, the child
  // has been handed to another process already and ends at once.
  child_->setChildProcessModifier([parent = ::getpid()] {
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) {
      ::_exit(127);
    }
  });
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

#include "CompanionFilterManager.moc"
