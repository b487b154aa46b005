/*
 * Has wolfSSL parse the host name straight from the hello's bytes, with no context or connection
 * made here.
 */
#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

#include "bench/peers/ServerNamePeers.hpp"

namespace vantry::peers {

std::optional<std::string> wolfSSLServerName(std::span<const std::uint8_t> clientHello) {
  unsigned char name[256];
  // Capacity going in, the name's length coming out.
  unsigned int nameBytes = sizeof name;
  if (wolfSSL_SNI_GetFromBuffer(clientHello.data(), static_cast<unsigned int>(clientHello.size()),
                                WOLFSSL_SNI_HOST_NAME, name, &nameBytes) != WOLFSSL_SUCCESS) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(name), nameBytes);
}

}  // namespace vantry::peers
