#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <memory>

#include "Vantrykey/Clock.hpp"
#include "Vantrykey/SystemExtensionManager.hpp"

namespace vantry {

// The filter as the application's companion process. Where a systemd user instance runs, the
// filter is its user service vantryfilter.service: activation loads the unit over D-Bus, asks
// the replacement question when the installed filter's version (its VANTRY_FILTER_VERSION
// environment entry) differs from the application's, starts or restarts it and answers
// completed once it is active. Elsewhere the application starts the filter itself as a child
// process and watches it: completed once it runs, failed when it cannot start or stops. The child
// ends when the application does, however it ends. A filter of the same program that was started
// for the same owner (the application's instance) and still runs, left behind by an application
// that could not stop it, is offered for replacement and stopped first, since it holds the
// filter's port.
class CompanionFilterManager final : public QObject, public SystemExtensionManager {
  Q_OBJECT

 public:
  static constexpr auto unitName = "vantryfilter.service";

  // `owner` names the application instance the child filter belongs to.
  CompanionFilterManager(Clock& clock, QString applicationVersion, QString owner,
                         QString filterProgram, QStringList filterArguments = {},
                         QObject* parent = nullptr);
  ~CompanionFilterManager() override;

  void submitActivationRequest(const std::string& bundleIdentifier,
                               std::weak_ptr<SystemExtensionRequestDelegate> delegate) override;

 private:
  static bool hasSystemdUserInstance();
  QCoro::Task<> activateUserService(std::string bundleIdentifier,
                                    std::weak_ptr<SystemExtensionRequestDelegate> delegate);
  QCoro::Task<> activateChild(std::string bundleIdentifier,
                              std::weak_ptr<SystemExtensionRequestDelegate> delegate);
  void startChild(std::weak_ptr<SystemExtensionRequestDelegate> delegate);
  void stopChild();

  Clock& clock_;
  QString applicationVersion_;
  QString owner_;
  QString filterProgram_;
  QStringList filterArguments_;
  std::unique_ptr<QProcess> child_;
  std::optional<QCoro::Task<>> activation_;
};

}  // namespace vantry
