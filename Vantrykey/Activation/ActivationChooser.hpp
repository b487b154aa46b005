#pragma once

#include <QCoro/QCoroTask>
#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <memory>
#include <optional>

#include "Vantrykey/Activation/CoroutineActivation.hpp"

namespace vantry {

// Chooses, when asked to activate, how the filter runs on this computer, and hands the request
// to that activation: the computer's system service where the package installed it (the
// application then starts no filter of its own); else this user's systemd service where a
// systemd user instance runs; else the application's child process.
class ActivationChooser final : public QObject, public CoroutineActivation {
  Q_OBJECT

 public:
  struct Settings {
    QDBusConnection systemBus;
    QDBusConnection sessionBus;
    QString applicationVersion;
    // The application instance a child filter belongs to, its program and arguments.
    QString owner;
    QString filterProgram;
    QStringList filterArguments;
  };

  explicit ActivationChooser(Settings settings, QObject* parent = nullptr);
  ~ActivationChooser() override;

  std::optional<FilterFlowSource> flowSource() const override;

 private:
  QCoro::Task<> activate(std::string bundleIdentifier,
                         std::weak_ptr<SystemExtensionRequestDelegate> delegate) override;
  QCoro::Task<bool> hasSystemdUserInstance() const;

  Settings settings_;
  std::unique_ptr<SystemExtensionManager> chosen_;
};

}  // namespace vantry
