/*
 * Wraps a QWebSocket's signals in awaitable sends and receives. Sends made before the connection
 * opens wait in a list, and messages nobody awaits yet wait in a queue. Errors, closings and
 * cancellation all meet in one function that records the first reason and fails whatever still
 * waits. The session creates the tasks with a shared TLS configuration and keeps only weak
 * references to them, so the callers own them; a task connects only once it is resumed.
 */
#include "Vantrykey/QtWebSocketSession.hpp"

#include <fmt/format.h>

#include <QSslCertificate>
#include <QWebSocket>
#include <deque>

#include "Vantrykey/MainThread.hpp"
#include "Vantrykey/OneShot.hpp"

namespace vantry {
namespace {

class QtWebSocketTask final : public WebSocketTask {
 public:
  QtWebSocketTask(QUrl url, QSslConfiguration tls) : url_(std::move(url)), tls_(std::move(tls)) {
    socket_.setMaxAllowedIncomingFrameSize(QtWebSocketSession::largestMessage);
    socket_.setMaxAllowedIncomingMessageSize(QtWebSocketSession::largestMessage);
    QObject::connect(&socket_, &QWebSocket::connected, &socket_, [this] {
      // The list is emptied before the loop, so a send added meanwhile cannot disturb the
      // iteration. The texts go out in the order they were queued.
      auto waiting = std::exchange(waitingSends_, {});
      for (auto& [text, done] : waiting) {
        socket_.sendTextMessage(QString::fromStdString(text));
        done.fulfil(std::nullopt);
      }
    });
    QObject::connect(&socket_, &QWebSocket::textMessageReceived, &socket_,
                     [this](const QString& text) {
                       deliver(WebSocketMessage{WebSocketMessage::Kind::text, text.toStdString()});
                     });
    QObject::connect(
        &socket_, &QWebSocket::binaryMessageReceived, &socket_, [this](const QByteArray& data) {
          deliver(WebSocketMessage{WebSocketMessage::Kind::binary, data.toStdString()});
        });
    QObject::connect(
        &socket_, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), &socket_,
        [this](QAbstractSocket::SocketError) { end(socket_.errorString().toStdString(), false); });
    // The errors are not ignored, so the handshake fails. Recording the first one here keeps its
    // specific text, as a later general error finds the task already ended.
    QObject::connect(
        &socket_, &QWebSocket::sslErrors, &socket_, [this](const QList<QSslError>& errors) {
          end(errors.isEmpty() ? "TLS failed." : errors.first().errorString().toStdString(), false);
        });
    QObject::connect(&socket_, &QWebSocket::disconnected, &socket_, [this] {
      // Qt ends the connection with "too much data" when a frame or message exceeds the limits,
      // before reading it. (A relay's own close with that code can only mean the same.)
      if (socket_.closeCode() == QWebSocketProtocol::CloseCodeTooMuchData) {
        end(fmt::format("The relay sent a message larger than {} bytes.",
                        QtWebSocketSession::largestMessage),
            false);
        return;
      }
      end(socket_.closeReason().isEmpty() ? std::string("The connection was closed.")
                                          : socket_.closeReason().toStdString(),
          true);
    });
  }

  ~QtWebSocketTask() override {
    // Drops the signal connections first; otherwise abort could call the handlers above on a task
    // that is being destroyed.
    socket_.disconnect();
    socket_.abort();
  }

  void resume() override {
    socket_.setSslConfiguration(tls_);
    socket_.open(url_);
  }

  // A result of none means the text was handed to the socket, not that the relay received it.
  // Before the connection opens the caller waits until the text is handed over or the task ends.
  QCoro::Task<std::optional<WebSocketFailure>> send(std::string text) override {
    if (ended_) {
      co_return ended_;
    }
    if (socket_.state() == QAbstractSocket::ConnectedState) {
      socket_.sendTextMessage(QString::fromStdString(text));
      co_return std::nullopt;
    }
    OneShot<std::optional<WebSocketFailure>> done;
    waitingSends_.emplace_back(std::move(text), done);
    co_return co_await done;
  }

  // Queued messages come before the failure, so what arrived ahead of the end is still read. There
  // is a single waiting slot: a receive must finish before the next one starts.
  QCoro::Task<WebSocketReceived> receive() override {
    if (!arrived_.empty()) {
      WebSocketReceived next = std::move(arrived_.front());
      arrived_.pop_front();
      co_return next;
    }
    if (ended_) {
      co_return *ended_;
    }
    OneShot<WebSocketReceived> next;
    waitingReceive_ = next;
    co_return co_await next;
  }

  void cancel(int closeCode) override {
    // Ending first fixes the reason and leaves closeCode at 0; the disconnected signal that close
    // brings about then changes nothing.
    end("The connection was cancelled.", false);
    socket_.close(static_cast<QWebSocketProtocol::CloseCode>(closeCode));
  }

  int closeCode() const override {
    return closeReceived_ ? static_cast<int>(socket_.closeCode()) : 0;
  }

 private:
  void deliver(WebSocketReceived received) {
    if (waitingReceive_) {
      auto waiter = *std::exchange(waitingReceive_, std::nullopt);
      // The slot is already cleared and the waiter is fulfilled through a post, not within the
      // socket's signal, so the code it wakes does not run in the middle of the handler.
      postToMainThread([waiter, received = std::move(received)] { waiter.fulfil(received); });
    } else {
      arrived_.push_back(std::move(received));
    }
  }

  // The connection is over: every waiting and later operation fails with the first reason. Only
  // a connection that ended in the closing handshake, not in an error, has the relay's close code.
  void end(std::string description, bool closedByPeer) {
    // An error is often followed by a disconnected signal; the later call must not replace the
    // reason or the close flag.
    if (ended_) {
      return;
    }
    closeReceived_ = closedByPeer;
    ended_ = WebSocketFailure{std::move(description)};
    // Wakes the waiting receive, or queues the failure behind the messages not yet read.
    deliver(*ended_);
    auto waiting = std::exchange(waitingSends_, {});
    for (auto& [text, done] : waiting) {
      postToMainThread([done, failure = *ended_] { done.fulfil(failure); });
    }
  }

  QUrl url_;
  QSslConfiguration tls_;
  QWebSocket socket_;
  std::deque<WebSocketReceived> arrived_;
  std::optional<OneShot<WebSocketReceived>> waitingReceive_;
  std::vector<std::pair<std::string, OneShot<std::optional<WebSocketFailure>>>> waitingSends_;
  std::optional<WebSocketFailure> ended_;
  bool closeReceived_ = false;
};

}  // namespace

QtWebSocketSession::QtWebSocketSession(std::optional<std::string> extraCAFile)
    : tls_(QSslConfiguration::defaultConfiguration()) {
  if (extraCAFile) {
    const auto authorities = QSslCertificate::fromPath(QString::fromStdString(*extraCAFile));
    // False when the file yields no certificate; the session still works with the default
    // authorities.
    hasExtraAuthority_ = !authorities.isEmpty();
    auto trusted = tls_.caCertificates();
    // Added to the default authorities, not put in their place, so ordinary certificates still
    // verify.
    trusted.append(authorities);
    tls_.setCaCertificates(trusted);
  }
}

std::shared_ptr<WebSocketTask> QtWebSocketSession::webSocketTask(const std::string& url) {
  auto task = std::make_shared<QtWebSocketTask>(QUrl(QString::fromStdString(url)), tls_);
  // Clearing out dead tasks at each creation keeps the list from growing with every reconnection.
  std::erase_if(made_, [](const auto& weak) { return weak.expired(); });
  made_.push_back(task);
  return task;
}

std::size_t QtWebSocketSession::liveTasks() const {
  std::erase_if(made_, [](const auto& weak) { return weak.expired(); });
  return made_.size();
}

}  // namespace vantry
