#pragma once

#include <QNetworkAccessManager>
#include <QSslConfiguration>
#include <chrono>
#include <optional>
#include <string>

namespace vantry {

// What the relay answered: the HTTP status and body, or why nothing arrived.
struct RelayReply {
  int status = 0;
  std::string body;
  std::optional<std::string> networkError;  // set when no HTTP answer arrived
};

// The phone's HTTPS exchange with the relay, one request at a time. Certificates are always
// verified; a development authority can be trusted beside the system's ones.
class RelayClient {
 public:
  RelayClient(const std::optional<std::string>& extraCAFile, std::chrono::milliseconds timeout);

  // Whether the extra authority's file could be read (true when none was given).
  bool hasTrust() const { return hasTrust_; }

  RelayReply get(const std::string& url);
  RelayReply post(const std::string& url, const std::string& body);

 private:
  RelayReply wait(class QNetworkReply* reply);

  QNetworkAccessManager network_;
  QSslConfiguration tls_;
  std::chrono::milliseconds timeout_;
  bool hasTrust_ = true;
};

}  // namespace vantry
