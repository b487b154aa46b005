#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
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
  // Called on the transport's thread once the service has accepted the request.
  std::function<void()> onDelivered = {};
};

struct HttpsTransportSettings {
  std::optional<std::string> caFile;  // trusted certificates; none: the system's
  std::size_t queueCapacity = 64;
  int maxAttempts = 2;  // a failed request is tried at most this often, then dropped
  std::chrono::milliseconds timeout{10000};
  std::chrono::milliseconds retryDelay{500};
  // A server's Retry-After holds back every request for as long as it asks, up to this.
  std::chrono::milliseconds longestRetryAfter{60000};
  // The most of an answer, headers and body, that is read; the rest is never downloaded.
  std::size_t answerLimit = 64 * 1024;
};

// Sends requests over HTTPS from a worker thread of its own, so that a caller never waits on
// the network. What cannot be queued or sent is dropped and counted, never kept for later.
// A request that is tried again goes out byte for byte as before, so that a service can tell
// the copies apart from new requests by an identifier in the body.
class HttpsTransport {
 public:
  struct Counts {
    std::uint64_t sent = 0;
    std::uint64_t dropped = 0;  // queue full, or not sent before the transport stopped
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

  // Takes no more requests and gives those queued or in flight the grace to go out (without
  // further attempts), then cuts off what is left and ends the worker. The destructor stops with
  // no grace. Not to be called from two threads at once.
  void stop(std::chrono::milliseconds grace);

  Counts counts() const;

 private:
  // Only failed is tried again; cutOff means the transport stopped before an answer came.
  enum class Delivery { sent, failed, rejected, cutOff };
  struct Attempt {
    Delivery delivery;
    std::chrono::milliseconds heldBack{0};  // what the answer's Retry-After asks for
  };

  void run();
  Delivery deliverWithRetries(const HttpsRequest& request);
  Attempt attempt(const HttpsRequest& request);
  // Waits until then unless the transport stops first; false when it stopped.
  bool waitUntil(std::chrono::steady_clock::time_point then);

  const HttpsTransportSettings settings_;
  void* const multi_;  // CURLM, used by the worker; woken from any thread to cut a transfer off
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<HttpsRequest> queue_;  // guarded by mutex_
  bool inFlight_ = false;           // guarded by mutex_
  bool stopping_ = false;           // guarded by mutex_
  Counts counts_;                   // guarded by mutex_
  std::atomic<bool> cuttingOff_{false};
  // When the next attempt may start at the earliest, after a Retry-After; worker only.
  std::chrono::steady_clock::time_point heldBackUntil_;
  std::thread worker_;
};

}  // namespace vantry
