#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace vantry {

// One application per user session. A later launch finds the running one by a local socket in
// the user's runtime directory, hands it the launch's activation token (the permission a Wayland
// compositor asks for before it raises a window on another program's behalf) and ends.
class RunningInstance final : public QObject {
  Q_OBJECT

 public:
  // The socket of this user's session.
  static QString defaultName();

  // Asks the running application, if there is one, to come forward; true when it answered.
  static bool forward(const QString& name, const QString& activationToken);

  explicit RunningInstance(QString name);

  // Becomes the running application; false when the socket cannot be made.
  bool listen();
  const QString& name() const { return name_; }

 signals:
  // A later launch asked to be shown, with its activation token (empty when it had none).
  void reopened(const QString& activationToken);

 private:
  void serve();

  QString name_;
  QLocalServer server_;
};

}  // namespace vantry
