/*
 * Serves and drives the benchmark's two exchanges, a small echo and a bulk download, over plain
 * TCP or TLS. Peer's threads block in accept, and each handles one connection to its end with talk
 * or talkTLS before taking the next. tlsRequest and bulkTransfer are the matching client ends.
 * Both sides use blocking calls, and the first byte and the length of the request choose the
 * exchange.
 */
#include "bench/support/Peer.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <thread>
#include <vector>

namespace vantry::bench {
namespace {

using asio::ip::tcp;

// The most plaintext that one TLS record carries, so each bulk SSL_write fills a record: 64 MiB
// goes out in 4096 of them.
constexpr std::size_t tlsRecordBytes = 16384;
constexpr int peerThreads = 64;  // more than the clients at once, so none waits for the peer

void talk(tcp::socket& socket) {
  std::vector<std::uint8_t> buffer(1 << 16);
  asio::error_code error;
  // What this one read returns is taken as the whole request.
  const std::size_t count = socket.read_some(asio::buffer(buffer), error);
  if (error) {
    return;
  }
  if (count == 1 && buffer[0] == 'B') {
    // 1024 rounds of 65536 bytes make up bulkBytes; a failed write, as when the client has gone,
    // ends them early.
    for (std::size_t sent = 0; sent < bulkBytes && !error; sent += buffer.size()) {
      asio::write(socket, asio::buffer(buffer), error);
    }
    return;
  }
  asio::write(socket, asio::buffer(buffer.data(), count), error);
  socket.read_some(asio::buffer(buffer), error);  // until the client closes
}

}  // namespace

std::shared_ptr<SSL_CTX> serverContext() {
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(siteName), -1, -1, 0);
  // Issuer and subject are the same name, and the key signs its own certificate, which makes it
  // self-signed.
  X509_set_issuer_name(certificate, name);
  X509_sign(certificate, key, EVP_sha256());
  SSL_CTX_use_certificate(context.get(), certificate);
  SSL_CTX_use_PrivateKey(context.get(), key);
  // In TLS 1.3 a server sends session tickets after the handshake by default; zero keeps them out
  // of the measured exchange.
  SSL_CTX_set_num_tickets(context.get(), 0);
  SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
  // The context holds its own references to the certificate and key, so only the local ones end
  // here.
  X509_free(certificate);
  EVP_PKEY_free(key);
  return context;
}

Peer::Peer(const std::string& address, std::uint16_t port, std::shared_ptr<SSL_CTX> tls)
    : tls_(std::move(tls)), acceptor_(io_, {asio::ip::make_address(address), port}) {
  acceptor_.listen(asio::socket_base::max_listen_connections);
  for (int i = 0; i < peerThreads; ++i) {
    // The detached threads keep using this object, so a Peer must live until the program ends.
    std::thread([this] {
      // Only gives the socket the context that its constructor needs; it is never run, since every
      // operation here is synchronous. The socket closes the connection at the end of each round,
      // which ends the client's bulk read.
      asio::io_context io;
      for (;;) {
        const int accepted = ::accept(acceptor_.native_handle(), nullptr, nullptr);
        if (accepted >= 0) {
          tcp::socket socket(io, tcp::v4(), accepted);
          socket.set_option(tcp::no_delay(true));
          tls_ ? talkTLS(socket) : talk(socket);
        }
      }
    }).detach();
  }
}

void Peer::talkTLS(tcp::socket& socket) {
  SSL* tls = SSL_new(tls_.get());
  SSL_set_fd(tls, socket.native_handle());
  std::vector<std::uint8_t> buffer(tlsRecordBytes);
  if (SSL_accept(tls) == 1) {
    const int count = SSL_read(tls, buffer.data(), static_cast<int>(requestBytes));
    if (count == 1 && buffer[0] == 'B') {
      for (std::size_t sent = 0; sent < bulkBytes; sent += buffer.size()) {
        if (SSL_write(tls, buffer.data(), static_cast<int>(buffer.size())) <= 0) {
          break;
        }
      }
    } else if (count > 0 && SSL_write(tls, buffer.data(), count) == count) {
      SSL_read(tls, buffer.data(), static_cast<int>(buffer.size()));  // until the client closes
    }
  }
  // SSL_free leaves the descriptor open, and the caller's socket closes it.
  SSL_free(tls);
}

bool tlsRequest(SSL_CTX* client, int socket) {
  // 100 bytes starting with 'r', so the peer echoes them rather than starting the bulk transfer.
  std::uint8_t request[requestBytes] = {'r'};
  std::uint8_t answer[requestBytes];
  SSL* tls = SSL_new(client);
  SSL_set_fd(tls, socket);
  SSL_set_tlsext_host_name(tls, siteName);
  std::size_t received = 0;
  if (SSL_connect(tls) == 1 && SSL_write(tls, request, sizeof(request)) > 0) {
    int count = 0;
    // The echo may come in parts, say 60 bytes and then 40, so reading goes on until all 100 are
    // in or a read fails.
    while (received < sizeof(answer) &&
           (count = SSL_read(tls, answer + received, sizeof(answer) - received)) > 0) {
      received += static_cast<std::size_t>(count);
    }
  }
  SSL_free(tls);
  return received == sizeof(answer);
}

// A failed handshake or request gives 0, and a transfer cut short gives the bytes so far, so a
// full one is known by its count of bulkBytes. The socket stays open for the caller to close.
std::size_t bulkTransfer(SSL_CTX* client, int socket) {
  std::vector<std::uint8_t> buffer(1 << 16);
  const std::uint8_t bulk = 'B';
  std::size_t received = 0;
  if (client == nullptr) {
    if (write(socket, &bulk, 1) != 1) {
      return 0;
    }
    ssize_t count = 0;
    while ((count = read(socket, buffer.data(), buffer.size())) > 0) {
      received += static_cast<std::size_t>(count);
    }
    return received;
  }
  SSL* tls = SSL_new(client);
  SSL_set_fd(tls, socket);
  SSL_set_tlsext_host_name(tls, siteName);
  if (SSL_connect(tls) == 1 && SSL_write(tls, &bulk, 1) == 1) {
    int count = 0;
    while ((count = SSL_read(tls, buffer.data(), static_cast<int>(buffer.size()))) > 0) {
      received += static_cast<std::size_t>(count);
    }
  }
  SSL_free(tls);
  return received;
}

}  // namespace vantry::bench
