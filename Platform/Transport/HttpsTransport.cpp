/*
 * Posts JSON bodies over HTTPS from one worker thread, so that callers only queue a request and go
 * on. The worker takes requests in order and finishes one, retries included, before it starts the
 * next. The queue, the counts and the in-flight mark are changed under one mutex, and one
 * condition variable announces new work, finished work and stopping alike. Stopping has two
 * stages: first new requests are refused and waits for a retry end, then, after a grace period,
 * the running transfer is cut off and the rest of the queue is dropped.
 */
#include "Platform/Transport/HttpsTransport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace vantry {

namespace {

using Clock = std::chrono::steady_clock;

// The function's static runs the global set-up once, even when several transports are constructed
// at the same time on different threads.
void initialiseCurlOnce() {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
}

// What is left to read of an answer; the headers and the body draw on it alike.
struct AnswerAllowance {
  std::size_t left;
  bool exceeded = false;
};

// Takes a piece whole or not at all. With 1000 bytes allowed, 600 of headers leave 400, and a body
// piece of 500 is then refused. Returning less than was offered makes curl end with
// CURLE_WRITE_ERROR; the exceeded flag tells attempt() why.
size_t readWithinAllowance(char*, size_t size, size_t count, void* allowance) {
  auto& budget = *static_cast<AnswerAllowance*>(allowance);
  const size_t bytes = size * count;
  if (bytes > budget.left) {
    budget.exceeded = true;
    return 0;  // ends the transfer
  }
  budget.left -= bytes;
  return bytes;
}

bool isHttps(const std::string& url) { return url.rfind("https://", 0) == 0; }

// How long a Retry-After of so many seconds holds requests back: as asked, up to longest.
std::chrono::milliseconds heldBack(curl_off_t seconds, std::chrono::milliseconds longest) {
  if (seconds <= 0) return std::chrono::milliseconds::zero();
  // Compared in seconds before any conversion, so a huge Retry-After cannot overflow the
  // milliseconds. With a longest of 1500 ms, 1 second is kept as asked and 2 seconds become 1500
  // ms.
  if (seconds > longest.count() / 1000) return longest;
  return std::chrono::seconds(seconds);
}

}  // namespace

HttpsTransport::HttpsTransport(HttpsTransportSettings settings)
    : settings_(std::move(settings)), multi_((initialiseCurlOnce(), curl_multi_init())) {
  // Started in the body, once the members that run() uses are constructed.
  worker_ = std::thread([this] { run(); });
}

HttpsTransport::~HttpsTransport() {
  // The worker must be joined before the multi handle it uses is cleaned up.
  stop(std::chrono::milliseconds::zero());
  curl_multi_cleanup(multi_);
}

bool HttpsTransport::send(HttpsRequest request) {
  {
    std::lock_guard guard(mutex_);
    if (stopping_ || queue_.size() >= settings_.queueCapacity) {
      ++counts_.dropped;
      return false;
    }
    queue_.push_back(std::move(request));
  }
  changed_.notify_all();
  return true;
}

// Gives false when the time runs out first. Called from an onDelivered callback it could only time
// out, because that request still counts as in flight.
bool HttpsTransport::flush(std::chrono::milliseconds timeout) {
  std::unique_lock guard(mutex_);
  return changed_.wait_for(guard, timeout, [this] { return queue_.empty() && !inFlight_; });
}

void HttpsTransport::stop(std::chrono::milliseconds grace) {
  {
    std::unique_lock guard(mutex_);
    stopping_ = true;
    changed_.notify_all();
    // During the grace the worker goes on with the queue, but a request that would have to wait
    // for its next attempt is given up.
    changed_.wait_for(guard, grace, [this] { return queue_.empty() && !inFlight_; });
    cuttingOff_ = true;
  }
  changed_.notify_all();
  // The worker may be sleeping in curl_multi_poll, which the condition variable does not reach;
  // without this, the join could take up to a second longer.
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
  if (worker_.joinable()) worker_.join();
}

HttpsTransport::Counts HttpsTransport::counts() const {
  std::lock_guard guard(mutex_);
  return counts_;
}

void HttpsTransport::run() {
  std::unique_lock guard(mutex_);
  while (true) {
    changed_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
    // Stopping alone does not end the loop: queued requests are still tried until the queue is
    // empty or the cut-off comes.
    if (queue_.empty() || cuttingOff_) break;
    HttpsRequest request = std::move(queue_.front());
    queue_.pop_front();
    inFlight_ = true;
    // Unlocked for the delivery, so that send() and counts() do not block on the network, and
    // because waitUntil() takes the same mutex.
    guard.unlock();

    const Delivery delivery = deliverWithRetries(request);
    // Still in flight, so that a flush returns only after it.
    if (delivery == Delivery::sent && request.onDelivered) request.onDelivered();

    guard.lock();
    inFlight_ = false;
    switch (delivery) {
      case Delivery::sent:
        ++counts_.sent;
        break;
      case Delivery::cutOff:
        ++counts_.dropped;
        break;
      case Delivery::failed:
      case Delivery::rejected:
        ++counts_.failed;
        break;
    }
    changed_.notify_all();
  }
  // What the cut-off left in the queue counts as dropped, like the request it interrupted.
  counts_.dropped += queue_.size();
  queue_.clear();
  changed_.notify_all();
}

HttpsTransport::Delivery HttpsTransport::deliverWithRetries(const HttpsRequest& request) {
  Delivery delivery = Delivery::failed;
  for (int attempts = 0; attempts < settings_.maxAttempts && delivery == Delivery::failed;) {
    // The hold-back outlives the request that met it, so it delays the first attempt of the next
    // one too. A retry waits for the later of the two times: with a retry delay of 2 s and a
    // Retry-After of 10 s, 10 s.
    auto earliest = heldBackUntil_;
    if (attempts > 0) earliest = std::max(earliest, Clock::now() + settings_.retryDelay);
    if (!waitUntil(earliest)) return Delivery::cutOff;
    const Attempt outcome = attempt(request);
    ++attempts;
    delivery = outcome.delivery;
    if (outcome.heldBack > std::chrono::milliseconds::zero()) {
      heldBackUntil_ = Clock::now() + outcome.heldBack;
    }
  }
  return delivery;
}

bool HttpsTransport::waitUntil(Clock::time_point then) {
  std::unique_lock guard(mutex_);
  // Nothing waits while stopping: what cannot go out at once is given up.
  while (Clock::now() < then) {
    if (stopping_) return false;
    changed_.wait_until(guard, then);
  }
  return true;
}

HttpsTransport::Attempt HttpsTransport::attempt(const HttpsRequest& request) {
  if (!isHttps(request.url)) return {Delivery::rejected};
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl || multi_ == nullptr) return {Delivery::failed};
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  for (const auto& header : request.headers) headers = curl_slist_append(headers, header.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers,
                                                                         curl_slist_free_all);
  AnswerAllowance allowance{settings_.answerLimit};
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.timeout.count()));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList.get());
  // curl keeps only the pointer, so the body must stay unchanged until the transfer ends. The
  // explicit size lets it hold zero bytes.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, readWithinAllowance);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &allowance);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, readWithinAllowance);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &allowance);
  if (settings_.caFile) curl_easy_setopt(handle, CURLOPT_CAINFO, settings_.caFile->c_str());

  if (curl_multi_add_handle(multi_, handle) != CURLM_OK) return {Delivery::failed};
  // Starts at 1 so that a cut-off before the first step is seen below as unfinished.
  int running = 1;
  while (!cuttingOff_ && curl_multi_perform(multi_, &running) == CURLM_OK && running > 0) {
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
  CURLcode result = CURLE_FAILED_INIT;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
      result = message->data.result;
    }
  }
  // The multi handle serves the next attempt as well, so this transfer must leave it before the
  // easy handle is freed on return.
  curl_multi_remove_handle(multi_, handle);
  if (running > 0) return {cuttingOff_ ? Delivery::cutOff : Delivery::failed};

  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t retryAfter = 0;
  curl_easy_getinfo(handle, CURLINFO_RETRY_AFTER, &retryAfter);
  const Attempt answered{Delivery::failed, heldBack(retryAfter, settings_.longestRetryAfter)};
  // An answer cut off at its limit still tells how the request fared.
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && allowance.exceeded)) return answered;
  if (status >= 200 && status < 300) return {Delivery::sent};
  // The service refused this request; sending it again would be refused again.
  if (status >= 400 && status < 500 && status != 429) return {Delivery::rejected};
  // What gets here, such as 429 or a 5xx, is tried again after any hold-back the answer asked for.
  return answered;
}

}  // namespace vantry
