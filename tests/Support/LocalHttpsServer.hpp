#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Posix/UniqueFd.hpp"

namespace vantry::testing {

// An HTTPS server on 127.0.0.1 at a port of its own choosing, with a certificate it makes for
// itself; it records every request and answers each, one connection at a time, as it is told.
class LocalHttpsServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::chrono::steady_clock::time_point arrived;
  };

  struct Answer {
    int status = 200;
    std::vector<std::string> headers;  // further header lines, "Name: value"
    std::string body = "{}";
    // Bytes of "0" after the body, counted in Content-Length: an answer too big to hold in memory.
    std::uint64_t padding = 0;
  };

  LocalHttpsServer();
  ~LocalHttpsServer();

  int port() const { return port_; }
  std::string baseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The certificate to trust, as a CA file.
  const std::filesystem::path& caFile() const { return caFile_; }

  void answerWith(int status) {
    Answer answer;
    answer.status = status;
    answerWith(std::move(answer));
  }
  void answerWith(Answer answer);
  // The next count requests get no answer: the server hangs up, as when an answer is lost.
  void hangUpOnNext(std::size_t count);
  // Until released, each answer waits (the connection held open) until the client hangs up.
  void holdAnswers();
  void releaseAnswers();
  // Bytes of answers written so far, headers included.
  std::uint64_t bytesAnswered() const { return bytesAnswered_; }

  // Waits until at least count requests arrived; gives all of them so far.
  std::vector<Request> waitForRequests(std::size_t count, std::chrono::milliseconds timeout);
  std::vector<Request> requests() const;

 private:
  void serve();
  void handle(int client);
  // Waits while answers are held; false when the client hung up meanwhile.
  bool awaitRelease(int client);
  void writeAnswer(void* ssl);

  std::filesystem::path directory_;
  std::filesystem::path caFile_;
  void* context_ = nullptr;  // SSL_CTX
  UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> bytesAnswered_{0};
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Request> requests_;  // guarded by mutex_
  Answer answer_;                  // guarded by mutex_
  std::size_t hangUps_ = 0;        // guarded by mutex_
  bool holding_ = false;           // guarded by mutex_
  std::thread thread_;
};

}  // namespace vantry::testing
