#pragma once

#include <gtest/gtest.h>

#include <QProcess>
#include <QStringList>
#include <QTest>
#include <string>

namespace vantry {

// The built filter program, run as a child on a store directory with its log on standard error,
// whose lines the test reads while the main loop runs; with a socket, it also keeps the store as
// the system service does.
class FilterProcess {
 public:
  static constexpr int timeoutMilliseconds = 15000;

  explicit FilterProcess(const QString& storeDirectory, const QString& storeSocket = {}) {
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("VANTRY_STORE_DIR", storeDirectory);
    if (!storeSocket.isEmpty()) {
      environment.insert("VANTRY_STORE_SOCKET", storeSocket);
    }
    environment.insert("VANTRY_LOG", "stderr");
    process_.setProcessEnvironment(environment);
    process_.setProgram(VANTRY_FILTER_PROGRAM);
    // Its proxy takes any free port, so that filters of tests running at once never clash.
    process_.setArguments({"--listen", "127.0.0.1:0"});
    QObject::connect(&process_, &QProcess::readyReadStandardError, [this] { readLines(); });
    process_.start();
  }
  FilterProcess(const FilterProcess&) = delete;
  FilterProcess& operator=(const FilterProcess&) = delete;

  ~FilterProcess() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(timeoutMilliseconds);
    }
  }

  bool isRunning() { return process_.waitForStarted(timeoutMilliseconds); }

  // Waits until the filter has logged the line, exactly, since it started.
  ::testing::AssertionResult waitForLine(const std::string& line) {
    const QString wanted = QString::fromStdString(line);
    if (QTest::qWaitFor([&] { return lines_.contains(wanted); }, timeoutMilliseconds)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "the filter did not log \"" << line << "\"; it logged:\n"
           << lines_.join('\n').toStdString();
  }

  // Asks the filter to stop the way the service manager does, and waits for its exit.
  ::testing::AssertionResult stop() {
    process_.terminate();
    if (!QTest::qWaitFor([&] { return process_.state() == QProcess::NotRunning; },
                         timeoutMilliseconds)) {
      return ::testing::AssertionFailure() << "the filter did not end on SIGTERM";
    }
    readLines();
    if (process_.exitStatus() != QProcess::NormalExit || process_.exitCode() != 0) {
      return ::testing::AssertionFailure()
             << "the filter ended with status " << process_.exitCode() << "; it logged:\n"
             << lines_.join('\n').toStdString();
    }
    return ::testing::AssertionSuccess();
  }

 private:
  void readLines() {
    pending_ += QString::fromUtf8(process_.readAllStandardError());
    auto complete = pending_.split('\n');
    pending_ = complete.takeLast();  // the part after the last line break, if any
    lines_ += complete;
  }

  QProcess process_;
  QString pending_;
  QStringList lines_;
};

}  // namespace vantry
