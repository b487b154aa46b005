#include "Vantrykey/Activation/ChildProcessActivation.hpp"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QCoro/QCoroSignal>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSocketNotifier>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <system_error>

#include "Platform/Posix/UniqueFd.hpp"
#include "Platform/ProcessFacts/ProcessIds.hpp"
#include "Vantrykey/Activation/ActivationError.hpp"
#include "Vantrykey/Activation/FilterEnvironment.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;

// How long a filter that already runs has to stop after it was asked, and again after it was
// killed.
constexpr std::chrono::milliseconds stopTimeout = 5s;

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
  if (wanted.empty()) {
    return found;
  }
  // Processes come and go while the list is read: a vanished one is passed over.
  for (const pid_t pid : processIds("/proc")) {
    const std::filesystem::path entry = std::filesystem::path("/proc") / std::to_string(pid);
    struct stat info {};
    if (pid == ::getpid() || ::stat(entry.c_str(), &info) != 0 || info.st_uid != ::getuid()) {
      continue;
    }
    std::error_code unreadable;
    std::string executable = std::filesystem::read_symlink(entry / "exe", unreadable).string();
    // A program replaced on disk since it started still counts as that program.
    constexpr std::string_view replaced = " (deleted)";
    if (executable.ends_with(replaced)) {
      executable.resize(executable.size() - replaced.size());
    }
    if (!unreadable && executable == wanted && environmentEntry(pid, filterOwnerEntry) == owner) {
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
  const UniqueFd process(int(::syscall(SYS_pidfd_open, pid, 0)));
  if (!process) {
    co_return errno == ESRCH;
  }
  bool gone = false;
  {
    ProcessEnd end(process.get());
    for (const int signal : {SIGTERM, SIGKILL}) {
      if (::syscall(SYS_pidfd_send_signal, process.get(), signal, nullptr, 0) != 0) {
        gone = errno == ESRCH;
        break;
      }
      if ((co_await qCoro(&end, &ProcessEnd::ended, stopTimeout)).has_value()) {
        gone = true;
        break;
      }
    }
  }
  co_return gone;
}

}  // namespace

ChildProcessActivation::ChildProcessActivation(QString applicationVersion, QString owner,
                                               QString filterProgram, QStringList filterArguments,
                                               QObject* parent)
    : QObject(parent),
      applicationVersion_(std::move(applicationVersion)),
      owner_(std::move(owner)),
      filterProgram_(std::move(filterProgram)),
      filterArguments_(std::move(filterArguments)) {}

ChildProcessActivation::~ChildProcessActivation() { stopChild(); }

void ChildProcessActivation::stopChild() {
  if (child_) {
    child_->disconnect(this);
    child_->terminate();
    child_->waitForFinished(2000);
  }
}

QCoro::Task<> ChildProcessActivation::activate(
    std::string bundleIdentifier, std::weak_ptr<SystemExtensionRequestDelegate> delegate) {
  QPointer self(this);
  // Our own earlier child first, so that only others are found.
  stopChild();
  child_.reset();
  for (const pid_t running : runningInstances(filterProgram_, owner_)) {
    auto d = delegate.lock();
    if (!d) {
      co_return;
    }
    const auto action = d->actionForReplacingExtension(
        {bundleIdentifier, environmentEntry(running, filterVersionEntry).toStdString()},
        {bundleIdentifier, applicationVersion_.toStdString()});
    d.reset();
    if (action != SystemExtensionRequestDelegate::ReplacementAction::replace) {
      answerFailure(delegate, "The filter that was already running was kept.",
                    ActivationError::replacementDeclined);
      co_return;
    }
    const bool stopped = co_await stopProcess(running);
    if (!self) {
      co_return;
    }
    if (!stopped) {
      answerFailure(delegate, "The filter that was already running could not be stopped.",
                    ActivationError::startFailed);
      co_return;
    }
  }
  startChild(std::move(delegate));
}

void ChildProcessActivation::startChild(std::weak_ptr<SystemExtensionRequestDelegate> delegate) {
  child_ = std::make_unique<QProcess>();
  child_->setProcessChannelMode(QProcess::ForwardedChannels);
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QString(filterVersionEntry).chopped(1), applicationVersion_);
  environment.insert(QString(filterOwnerEntry).chopped(1), owner_);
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
  connect(child, &QProcess::started, this, [delegate] { answerCompleted(delegate); });
  connect(child, &QProcess::errorOccurred, this, [delegate, child](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) {
      answerFailure(delegate, child->errorString().toStdString(), ActivationError::startFailed);
    }
  });
  connect(child, &QProcess::finished, this, [delegate](int exitCode, QProcess::ExitStatus status) {
    answerFailure(delegate,
                  status == QProcess::CrashExit
                      ? std::string("The filter stopped unexpectedly.")
                      : "The filter stopped with exit code " + std::to_string(exitCode) + ".",
                  ActivationError::childStopped);
  });
  // The program and its arguments are passed as a list, never through a shell.
  child->start(filterProgram_, filterArguments_);
}

}  // namespace vantry

#include "ChildProcessActivation.moc"
