#include "Platform/Transport/HttpsTransport.hpp"

#include <curl/curl.h>

#include <memory>

namespace vantry {

namespace {

void initialiseCurlOnce() {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
}

size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

bool isHttps(const std::string& url) { return url.rfind("https://", 0) == 0; }

}  // namespace

HttpsTransport::HttpsTransport(HttpsTransportSettings settings) : settings_(std::move(settings)) {
  initialiseCurlOnce();
  worker_ = std::thread([this] { run(); });
}

HttpsTransport::~HttpsTransport() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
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

bool HttpsTransport::flush(std::chrono::milliseconds timeout) {
  std::unique_lock guard(mutex_);
  return changed_.wait_for(guard, timeout, [this] { return queue_.empty() && !inFlight_; });
}

HttpsTransport::Counts HttpsTransport::counts() const {
  std::lock_guard guard(mutex_);
  return counts_;
}

void HttpsTransport::run() {
  std::unique_lock guard(mutex_);
  while (true) {
    changed_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) break;
    HttpsRequest request = std::move(queue_.front());
    queue_.pop_front();
    inFlight_ = true;
    guard.unlock();

    Delivery delivery = Delivery::failed;
    for (int attempt = 1; attempt <= settings_.maxAttempts && delivery == Delivery::failed;
         ++attempt) {
      delivery = deliver(request);
      if (delivery == Delivery::failed && attempt < settings_.maxAttempts) {
        std::unique_lock pause(mutex_);
        if (changed_.wait_for(pause, settings_.retryDelay, [this] { return stopping_; })) break;
      }
    }

    guard.lock();
    inFlight_ = false;
    ++(delivery == Delivery::sent ? counts_.sent : counts_.failed);
    changed_.notify_all();
  }
  counts_.dropped += queue_.size();
  queue_.clear();
  changed_.notify_all();
}

HttpsTransport::Delivery HttpsTransport::deliver(const HttpsRequest& request) {
  if (!isHttps(request.url)) return Delivery::rejected;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Delivery::failed;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  for (const auto& header : request.headers) headers = curl_slist_append(headers, header.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers,
                                                                         curl_slist_free_all);
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.timeout.count()));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discardBody);
  if (settings_.caFile) curl_easy_setopt(handle, CURLOPT_CAINFO, settings_.caFile->c_str());
  if (curl_easy_perform(handle) != CURLE_OK) return Delivery::failed;
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status < 300) return Delivery::sent;
  // The service refused this request; sending it again would be refused again.
  if (status >= 400 && status < 500 && status != 429) return Delivery::rejected;
  return Delivery::failed;
}

}  // namespace vantry
