// `vantryctl doctor` reads files that the user or any program of theirs may write (browser
// preferences and policies, the application's settings, the proxy settings) and the kernel's
// tables. None of its readers may crash or read past what they are given, whatever the text; a
// network device a route names is one the table names.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "tools/vantryctl/ChromiumDns.hpp"
#include "tools/vantryctl/FirefoxDns.hpp"
#include "tools/vantryctl/PairedPhone.hpp"
#include "tools/vantryctl/ProcNet.hpp"
#include "tools/vantryctl/ProxyConfiguration.hpp"
#include "tools/vantryctl/ResolvedDns.hpp"

namespace {

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Exactly the input in a buffer of its own, so that reading one byte more is caught.
  const auto copy = std::make_unique<char[]>(size);
  std::copy(data, data + size, copy.get());
  const std::string_view text(copy.get(), size);
  const std::uint16_t port = size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 1080;

  (void)vantry::chromiumPolicyMode(text);
  (void)vantry::chromiumLocalStateMode(text);
  (void)vantry::firefoxTrrMode(text);
  (void)vantry::holdsPhoneKey(text);
  (void)vantry::listenerInode(text, port);
  (void)vantry::connectionsToPort(text, port);
  for (const auto& routes : {vantry::ipv4Routes(text), vantry::ipv6Routes(text)}) {
    for (const auto& device : routes.devices) {
      require(!device.empty() && text.find(device) != std::string_view::npos);
    }
  }
  (void)vantry::proxyAddress(text);
  (void)vantry::gnomeProxy(text);
  (void)vantry::resolvedDnsOverTLS(text);
  return 0;
}
