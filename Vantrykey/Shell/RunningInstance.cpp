/*
 * Passes one newline-terminated message from a later launch to the running application over a
 * local socket. forward() connects, writes the token and waits for the other side to hang up;
 * serve() reads up to the newline, hangs up and emits reopened. A missing or malformed token still
 * brings the signal, with an empty text.
 */
#include "Vantrykey/Shell/RunningInstance.hpp"

#include <QDir>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>

namespace vantry {
namespace {

// Tokens are short opaque texts; anything longer or not plain text is not one.
constexpr qsizetype maximumMessage = 1024;
// Applies to each wait in turn, so forward() can block for about three seconds in all.
constexpr int answerTimeoutMs = 1000;

bool isToken(const QByteArray& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 127; });
}

}  // namespace

QString RunningInstance::defaultName() {
  const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  const QString fallback = "vantrykey-" + qEnvironmentVariable("USER");
  return runtime.isEmpty() ? fallback : QDir(runtime).filePath("vantrykey.instance");
}

bool RunningInstance::forward(const QString& name, const QString& activationToken) {
  QLocalSocket running;
  running.connectToServer(name);
  if (!running.waitForConnected(answerTimeoutMs)) {
    return false;
  }
  running.write(activationToken.toUtf8() + '\n');
  // The running one closes the connection once it has read the request.
  running.waitForBytesWritten(answerTimeoutMs);
  if (running.state() == QLocalSocket::ConnectedState) {
    running.waitForDisconnected(answerTimeoutMs);
  }
  return true;
}

RunningInstance::RunningInstance(QString name) : name_(std::move(name)) {
  connect(&server_, &QLocalServer::newConnection, this, &RunningInstance::serve);
}

bool RunningInstance::listen() {
  // Only this user may ask; a socket left by an instance that died is taken over.
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  // Removes the name even if a live instance holds it, so forward() has to have failed first.
  QLocalServer::removeServer(name_);
  return server_.listen(name_);
}

void RunningInstance::serve() {
  while (QLocalSocket* connection = server_.nextPendingConnection()) {
    connect(connection, &QLocalSocket::disconnected, connection, &QObject::deleteLater);
    // Shared by the three calls of answer; set before hanging up, since the resulting disconnected
    // signal calls answer again.
    auto answered = std::make_shared<bool>(false);
    auto answer = [this, connection, answered] {
      if (*answered) {
        return;
      }
      // Peeks, so a partial message stays buffered; the extra byte leaves room for the newline
      // after a token of 1024 bytes.
      const qsizetype end = connection->peek(maximumMessage + 1).indexOf('\n');
      const bool complete = end >= 0;
      if (!complete && connection->bytesAvailable() <= maximumMessage &&
          connection->state() == QLocalSocket::ConnectedState) {
        return;  // more to come
      }
      *answered = true;
      const QByteArray token = complete ? connection->read(end) : QByteArray();
      connection->disconnectFromServer();
      emit reopened(isToken(token) ? QString::fromLatin1(token) : QString());
    };
    connect(connection, &QLocalSocket::readyRead, this, answer);
    connect(connection, &QLocalSocket::disconnected, this, answer);
    // Data may have arrived before readyRead was connected, and would not be signalled again.
    answer();
  }
}

}  // namespace vantry
