/*
 * Feeds a ClientHello to a server-side OpenSSL handshake that gets no further than the hello
 * callback. The callback writes the host name through the connection's app data into the caller's
 * optional, which stays empty if none is found. A reader keeps one context, and each call makes
 * its own connection.
 */
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>

#include "bench/peers/ServerNamePeers.hpp"

namespace vantry::peers {
namespace {

// Takes the host name out of the server_name extension data and stops the handshake there.
int readServerName(SSL* ssl, int* alert, void*) {
  *alert = SSL_AD_INTERNAL_ERROR;
  auto& name = *static_cast<std::optional<std::string>*>(SSL_get_app_data(ssl));
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &data, &size) == 1 && size >= 5 &&
      data[2] == TLSEXT_NAMETYPE_host_name) {
    // Big-endian, after the two-byte list length and the type byte: 0x00 0x0B gives 11, so at
    // least 16 bytes must be there.
    const std::size_t nameBytes = std::size_t{data[3]} << 8 | data[4];
    if (5 + nameBytes <= size) {
      name.emplace(reinterpret_cast<const char*>(data + 5), nameBytes);
    }
  }
  // Suspends the handshake, so no certificate is needed.
  return SSL_CLIENT_HELLO_RETRY;
}

}  // namespace

struct OpenSSLServerNameReader::Context {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ~Context() { SSL_CTX_free(ctx); }
};

OpenSSLServerNameReader::OpenSSLServerNameReader() : context_(std::make_unique<Context>()) {
  SSL_CTX_set_client_hello_cb(context_->ctx, readServerName, nullptr);
}

OpenSSLServerNameReader::~OpenSSLServerNameReader() = default;

std::optional<std::string> OpenSSLServerNameReader::serverName(
    std::span<const std::uint8_t> clientHello) const {
  std::optional<std::string> name;
  SSL* ssl = SSL_new(context_->ctx);
  SSL_set_app_data(ssl, &name);
  BIO* in = BIO_new_mem_buf(clientHello.data(), static_cast<int>(clientHello.size()));
  BIO* out = BIO_new(BIO_s_mem());
  // The connection owns both BIOs from here, so SSL_free releases them too.
  SSL_set_bio(ssl, in, out);
  SSL_set_accept_state(ssl);
  SSL_do_handshake(ssl);
  SSL_free(ssl);
  return name;
}

}  // namespace vantry::peers
