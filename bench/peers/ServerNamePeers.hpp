#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

// Other libraries' ways of reading the server name out of a ClientHello, for comparison only.
namespace vantry::peers {

// wolfSSL's wolfSSL_SNI_GetFromBuffer; it reads the first record only.
std::optional<std::string> wolfSSLServerName(std::span<const std::uint8_t> clientHello);

// OpenSSL's client-hello callback over a memory BIO, a fresh connection per ClientHello, the way
// TLS-terminating proxies read the name before choosing a certificate.
class OpenSSLServerNameReader {
 public:
  OpenSSLServerNameReader();
  ~OpenSSLServerNameReader();
  OpenSSLServerNameReader(const OpenSSLServerNameReader&) = delete;
  OpenSSLServerNameReader& operator=(const OpenSSLServerNameReader&) = delete;

  std::optional<std::string> serverName(std::span<const std::uint8_t> clientHello) const;

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace vantry::peers
