/*
 * Sends one HTTPS request at a time and blocks until it ends, by running a local Qt event loop in
 * wait(). get() and post() apply the same TLS settings and timeout, and both hand their reply to
 * wait(), which turns it into a plain RelayReply and disposes of it.
 */
#include "tools/phone/RelayClient.hpp"

#include <QEventLoop>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>

namespace vantry {

RelayClient::RelayClient(const std::optional<std::string>& extraCAFile,
                         std::chrono::milliseconds timeout)
    : tls_(QSslConfiguration::defaultConfiguration()), timeout_(timeout) {
  if (extraCAFile) {
    const auto authorities = QSslCertificate::fromPath(QString::fromStdString(*extraCAFile));
    // A file that yields no certificate clears the flag but does not stop the client, which goes
    // on with the system's authorities; the caller has to ask hasTrust().
    hasTrust_ = !authorities.isEmpty();
    auto trusted = tls_.caCertificates();
    trusted.append(authorities);
    tls_.setCaCertificates(trusted);
  }
}

RelayReply RelayClient::get(const std::string& url) {
  QNetworkRequest request(QUrl(QString::fromStdString(url)));
  request.setSslConfiguration(tls_);
  // When it expires Qt aborts the request, which also finishes the reply and so ends wait(). A
  // timeout of 0 would switch this off.
  request.setTransferTimeout(static_cast<int>(timeout_.count()));
  return wait(network_.get(request));
}

RelayReply RelayClient::post(const std::string& url, const std::string& body) {
  QNetworkRequest request(QUrl(QString::fromStdString(url)));
  request.setSslConfiguration(tls_);
  request.setTransferTimeout(static_cast<int>(timeout_.count()));
  request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
  return wait(network_.post(request, QByteArray::fromStdString(body)));
}

RelayReply RelayClient::wait(QNetworkReply* reply) {
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  // A reply that is already finished will not signal again, and the loop would then never quit.
  if (!reply->isFinished()) {
    loop.exec();
  }
  RelayReply answer;
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // An HTTP error such as 404 still has a status, so it is returned with its body and not as a
  // network error.
  if (status.isValid()) {
    answer.status = status.toInt();
    answer.body = reply->readAll().toStdString();
  } else {
    answer.networkError = reply->errorString().toStdString();
  }
  reply->deleteLater();
  return answer;
}

}  // namespace vantry
