// Domain construction reads whatever the user types and every host name the filter sees. It must
// never crash; an accepted name is normal (making a Domain of it again gives the same name), and
// the blocklist's matching agrees with it.
#include <cstdlib>
#include <string_view>

#include "VantryCore/Blocklist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto domain = vantry::Domain::make(text);
  if (!domain) {
    return 0;
  }
  const auto again = vantry::Domain::make(domain->name());
  if (!again || again->name() != domain->name()) {
    std::abort();
  }
  const vantry::Blocklist list({*domain});
  if (!list.matches(text) || !list.matches("sub." + domain->name())) {
    std::abort();
  }
  return 0;
}
