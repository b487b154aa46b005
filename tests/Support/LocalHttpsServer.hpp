#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantry::testing {

// An HTTPS server on 127.0.0.1 at a port of its own choosing, with a certificate it makes for
// itself; it records every request and answers each with the status it is told.
class LocalHttpsServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  LocalHttpsServer();
  ~LocalHttpsServer();

  int port() const { return port_; }
  std::string baseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The certificate to trust, as a CA file.
  const std::filesystem::path& caFile() const { return caFile_; }

  void answerWith(int status) { status_ = status; }

  // Waits until at least count requests arrived; gives all of them so far.
  std::vector<Request> waitForRequests(std::size_t count, std::chrono::milliseconds timeout);
  std::vector<Request> requests() const;

 private:
  void serve();
  void handle(int client);

  std::filesystem::path directory_;
  std::filesystem::path caFile_;
  void* context_ = nullptr;  // SSL_CTX
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> status_{200};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Request> requests_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace vantry::testing
