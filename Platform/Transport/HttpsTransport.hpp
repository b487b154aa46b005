#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantry {

// One POST of a JSON body.
struct HttpsRequest {
  std::string url;                   // must be https://
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
};

struct HttpsTransportSettings {
  std::optional<std::string> caFile;  // trusted certificates; none: the system's
  std::size_t queueCapacity = 64;
  int maxAttempts = 2;  // a failed request is tried at most this often, then dropped
  std::chrono::milliseconds timeout{10000};
  std::chrono::milliseconds retryDelay{500};
};

// Sends requests over HTTPS from a worker thread of its own, so that a caller never waits on
// the network. What cannot be queued or sent is dropped and counted, never kept for later.
class HttpsTransport {
 public:
  struct Counts {
    std::uint64_t sent = 0;
    std::uint64_t dropped = 0;  // queue full, or still queued when the transport stopped
    std::uint64_t failed = 0;   // every attempt failed
    bool operator==(const Counts&) const = default;
  };

  explicit HttpsTransport(HttpsTransportSettings settings);
  ~HttpsTransport();
  HttpsTransport(const HttpsTransport&) = delete;
  HttpsTransport& operator=(const HttpsTransport&) = delete;

  // Queues the request and returns at once; false when it was dropped because the queue is full.
  bool send(HttpsRequest request);

  // Waits until nothing is queued or in flight; false when the time ran out first.
  bool flush(std::chrono::milliseconds timeout);

  Counts counts() const;

 private:
  enum class Delivery { sent, failed, rejected };  // only failed is tried again

  void run();
  Delivery deliver(const HttpsRequest& request);

  const HttpsTransportSettings settings_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<HttpsRequest> queue_;  // guarded by mutex_
  bool inFlight_ = false;           // guarded by mutex_
  bool stopping_ = false;           // guarded by mutex_
  Counts counts_;                   // guarded by mutex_
  std::thread worker_;
};

}  // namespace vantry
