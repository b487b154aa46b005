#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <memory>
#include <optional>

#include "Vantrykey/Activation/CoroutineActivation.hpp"

namespace vantry {

// The filter as the application's child process, where no service runs it: activation starts
// the filter and watches it, answering completed once it runs and failed when it cannot start
// or stops. The child ends when the application does, however it ends. A filter of the same
// program that was started for the same owner (the application's instance) and still runs, left
// behind by an application that could not stop it, is offered for replacement and stopped
// first, since it holds the filter's port.
//
// The filter runs as the user, so it takes its connections from the user-level proxy.
class ChildProcessActivation final : public QObject, public CoroutineActivation {
  Q_OBJECT

 public:
  // `owner` names the application instance the child filter belongs to.
  ChildProcessActivation(QString applicationVersion, QString owner, QString filterProgram,
                         QStringList filterArguments = {}, QObject* parent = nullptr);
  ~ChildProcessActivation() override;

  std::optional<FilterFlowSource> flowSource() const override { return FilterFlowSource::proxy; }

 private:
  QCoro::Task<> activate(std::string bundleIdentifier,
                         std::weak_ptr<SystemExtensionRequestDelegate> delegate) override;
  void startChild(std::weak_ptr<SystemExtensionRequestDelegate> delegate);
  void stopChild();

  QString applicationVersion_;
  QString owner_;
  QString filterProgram_;
  QStringList filterArguments_;
  std::unique_ptr<QProcess> child_;
};

}  // namespace vantry
