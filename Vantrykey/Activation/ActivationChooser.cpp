/*
 * Puts two questions to the buses in order of precedence, stores the activation that fits the
 * answers in chosen_ and forwards the request to it. The first question goes to the system bus,
 * the second, asked only after a no, to the session bus. From the hand-over on, the delegate hears
 * from the chosen activation alone, and flowSource passes on what that activation says.
 */
#include "Vantrykey/Activation/ActivationChooser.hpp"

#include <QCoro/QCoroDBus>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QPointer>

#include "Vantrykey/Activation/ChildProcessActivation.hpp"
#include "Vantrykey/Activation/SystemServiceActivation.hpp"
#include "Vantrykey/Activation/SystemdUnit.hpp"
#include "Vantrykey/Activation/UserServiceActivation.hpp"

namespace vantry {

ActivationChooser::ActivationChooser(Settings settings, QObject* parent)
    : QObject(parent), settings_(std::move(settings)) {}

ActivationChooser::~ActivationChooser() = default;

std::optional<FilterFlowSource> ActivationChooser::flowSource() const {
  return chosen_ ? chosen_->flowSource() : std::nullopt;
}

QCoro::Task<> ActivationChooser::activate(std::string bundleIdentifier,
                                          std::weak_ptr<SystemExtensionRequestDelegate> delegate) {
  // The chooser can be destroyed while either question is pending. Each wait is therefore followed
  // by a test of self before settings_ or chosen_ is touched.
  QPointer self(this);
  const bool systemService = co_await SystemServiceActivation::isInstalled(settings_.systemBus);
  if (!self) {
    co_return;
  }
  if (systemService) {
    chosen_ = std::make_unique<SystemServiceActivation>(settings_.systemBus);
  } else {
    const bool userService = co_await hasSystemdUserInstance();
    if (!self) {
      co_return;
    }
    if (userService) {
      chosen_ = std::make_unique<UserServiceActivation>(settings_.sessionBus,
                                                        settings_.applicationVersion);
    } else {
      // Setting chosen_ destroys the activation of an earlier request. An earlier
      // ChildProcessActivation stops its child in its destructor, so that happens before the new
      // request is submitted below.
      chosen_ = std::make_unique<ChildProcessActivation>(settings_.applicationVersion,
                                                         settings_.owner, settings_.filterProgram,
                                                         settings_.filterArguments);
    }
  }
  chosen_->submitActivationRequest(bundleIdentifier, std::move(delegate));
}

QCoro::Task<bool> ActivationChooser::hasSystemdUserInstance() const {
  QDBusConnection bus = settings_.sessionBus;
  if (!bus.isConnected()) {
    co_return false;
  }
  QDBusMessage question = QDBusMessage::createMethodCall(
      "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner");
  question.setArguments({QString(SystemdUnit::service)});
  const QDBusPendingCall pending = bus.asyncCall(question);
  const QDBusMessage answer = co_await pending;
  // An error reply or one without arguments counts as no, which leads activate to the child
  // process.
  co_return answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty() &&
      answer.arguments().first().toBool();
}

}  // namespace vantry
