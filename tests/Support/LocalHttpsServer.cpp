/*
 * Serves HTTPS on a loopback port for tests, from one background thread that takes connections one
 * after another. The constructor makes the certificate, the TLS context and the listening socket
 * before it starts that thread. For each connection the thread reads one request, records it,
 * waits while answers are held, then writes the answer set at that moment and closes. Tests steer
 * it from their own threads through fields under mutex_; the stop flag and the byte count are
 * atomics and need no lock.
 */
#include "tests/Support/LocalHttpsServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace vantry::testing {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("local HTTPS server: ") + what);
}

// The certificate is passed as both issuer and subject because it signs itself. X509_add_ext
// stores a copy, so the extension is freed here.
void addExtension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, "extension");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A self-signed P-256 certificate for 127.0.0.1, valid for a day.
void makeCertificate(EVP_PKEY*& key, X509*& certificate) {
  key = EVP_EC_gen("P-256");
  check(key != nullptr, "key");
  certificate = X509_new();
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(certificate, name);
  X509_set_pubkey(certificate, key);
  addExtension(certificate, NID_basic_constraints, "critical,CA:TRUE");
  // A client that connects by address looks for an IP entry here; a DNS entry with the same text
  // would not match.
  addExtension(certificate, NID_subject_alt_name, "IP:127.0.0.1");
  // The signature covers every field set above, so signing has to come last.
  check(X509_sign(certificate, key, EVP_sha256()) > 0, "sign");
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

LocalHttpsServer::LocalHttpsServer() {
  // A client that refuses our certificate hangs up mid-handshake: the server's next write must
  // fail with EPIPE instead of ending the whole test program.
  std::signal(SIGPIPE, SIG_IGN);
  char pattern[] = "/tmp/vantry-https-XXXXXX";
  check(mkdtemp(pattern) != nullptr, "temporary directory");
  directory_ = pattern;
  caFile_ = directory_ / "ca.pem";

  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  makeCertificate(key, certificate);
  FILE* file = std::fopen(caFile_.c_str(), "w");
  check(file != nullptr, "CA file");
  PEM_write_X509(file, certificate);
  std::fclose(file);

  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  check(context != nullptr, "context");
  check(SSL_CTX_use_certificate(context, certificate) == 1, "certificate");
  check(SSL_CTX_use_PrivateKey(context, key) == 1, "private key");
  // The context holds its own references to both, so these can be dropped.
  X509_free(certificate);
  EVP_PKEY_free(key);
  context_ = context;

  listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  check(listener_.isValid(), "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below reads back which one.
  address.sin_port = 0;
  check(bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
  check(listen(listener_.get(), 16) == 0, "listen");
  socklen_t length = sizeof address;
  getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, because serve() uses the listener and the context at once. Clients that connect
  // earlier wait in the listen queue.
  thread_ = std::thread([this] { serve(); });
}

LocalHttpsServer::~LocalHttpsServer() {
  // The thread has to end before the context it uses is freed. It looks at the flag at least every
  // 50 ms while idle and every 20 ms while holding an answer.
  stopping_ = true;
  thread_.join();
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
  std::error_code error;
  std::filesystem::remove_all(directory_, error);
}

void LocalHttpsServer::answerWith(Answer answer) {
  std::lock_guard guard(mutex_);
  answer_ = std::move(answer);
}

void LocalHttpsServer::hangUpOnNext(std::size_t count) {
  std::lock_guard guard(mutex_);
  hangUps_ = count;
}

void LocalHttpsServer::holdAnswers() {
  std::lock_guard guard(mutex_);
  holding_ = true;
}

void LocalHttpsServer::releaseAnswers() {
  std::lock_guard guard(mutex_);
  holding_ = false;
}

std::vector<LocalHttpsServer::Request> LocalHttpsServer::waitForRequests(
    std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock guard(mutex_);
  // The condition is tested before waiting, so earlier requests count. After a timeout the result
  // may hold fewer than count.
  arrived_.wait_for(guard, timeout, [&] { return requests_.size() >= count; });
  return requests_;
}

std::vector<LocalHttpsServer::Request> LocalHttpsServer::requests() const {
  std::lock_guard guard(mutex_);
  return requests_;
}

void LocalHttpsServer::serve() {
  while (!stopping_) {
    pollfd waiting{listener_.get(), POLLIN, 0};
    if (poll(&waiting, 1, 50) <= 0) continue;
    const UniqueFd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    // Limits each blocking socket read or write to two seconds, so a silent client cannot hold the
    // only serving thread for good.
    timeval limit{2, 0};
    setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    handle(client.get());
  }
}

void LocalHttpsServer::handle(int client) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
  SSL_set_fd(ssl, client);
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    return;
  }
  std::string received;
  char chunk[4096];
  std::size_t headerEnd = std::string::npos;
  std::size_t contentLength = 0;
  while (true) {
    // The 4 is the blank line's "\r\n\r\n": with headerEnd 100 and a length of 20, the request is
    // complete at 124 bytes. Without a Content-Length it ends at the blank line.
    if (headerEnd != std::string::npos && received.size() >= headerEnd + 4 + contentLength) break;
    int count = SSL_read(ssl, chunk, sizeof chunk);
    if (count <= 0) break;
    received.append(chunk, static_cast<std::size_t>(count));
    if (headerEnd == std::string::npos &&
        (headerEnd = received.find("\r\n\r\n")) != std::string::npos) {
      // Lowering keeps every position, so an index found in the copy also fits received. The 15
      // below skips "content-length:", and strtoul skips the spaces after it.
      auto at = lowered(received.substr(0, headerEnd)).find("content-length:");
      if (at != std::string::npos)
        contentLength = std::strtoul(received.c_str() + at + 15, nullptr, 10);
    }
  }
  if (headerEnd != std::string::npos) {
    Request request;
    std::string head = received.substr(0, headerEnd);
    auto lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    auto space = requestLine.find(' ');
    request.method = requestLine.substr(0, space);
    // Takes what lies between the first and last space: in "GET /a HTTP/1.1" these are at 3 and 6,
    // giving two characters from 4, "/a".
    request.target = requestLine.substr(space + 1, requestLine.rfind(' ') - space - 1);
    std::size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (at < head.size()) {
      auto end = head.find("\r\n", at);
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(at, end - at);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        auto value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        request.headers[lowered(line.substr(0, colon))] = value;
      }
      at = end + 2;
    }
    request.body = received.substr(headerEnd + 4, contentLength);
    request.arrived = std::chrono::steady_clock::now();
    bool answer = true;
    {
      std::lock_guard guard(mutex_);
      // Recorded before the hang-up is decided, so tests also see requests that got no answer.
      requests_.push_back(std::move(request));
      if (hangUps_ > 0) {
        --hangUps_;
        answer = false;
      }
    }
    // Notified before any holding, so a test can wait for a request, act while it is held, and
    // then release it.
    arrived_.notify_all();
    if (answer && awaitRelease(client)) writeAnswer(ssl);
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
}

bool LocalHttpsServer::awaitRelease(int client) {
  while (!stopping_) {
    {
      // The lock is released before each poll, or releaseAnswers() could not get in.
      std::lock_guard guard(mutex_);
      if (!holding_) return true;
    }
    // The client sends nothing more: the socket turns readable only when it hangs up.
    pollfd waiting{client, POLLIN, 0};
    if (poll(&waiting, 1, 20) != 0) return false;
  }
  return false;
}

void LocalHttpsServer::writeAnswer(void* connection) {
  auto* ssl = static_cast<SSL*>(connection);
  Answer answer;
  {
    // Copied so that no lock is held during slow writes and answerWith() cannot change an answer
    // halfway.
    std::lock_guard guard(mutex_);
    answer = answer_;
  }
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) +
                     " Answer\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(answer.body.size() + answer.padding) + "\r\n";
  for (const auto& header : answer.headers) head += header + "\r\n";
  head += "Connection: close\r\n\r\n" + answer.body;
  auto write = [&](const char* data, std::size_t size) {
    const int written = SSL_write(ssl, data, static_cast<int>(size));
    if (written <= 0) return false;
    bytesAnswered_ += static_cast<std::uint64_t>(written);
    return true;
  };
  if (!write(head.data(), head.size())) return;
  const std::string zeros(64 * 1024, '0');
  // Sends the padding from one 64 KiB block: 150000 bytes go out as 65536, 65536 and 18928.
  for (std::uint64_t left = answer.padding; left > 0;) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    if (!write(zeros.data(), size)) return;
    left -= size;
  }
}

}  // namespace vantry::testing
