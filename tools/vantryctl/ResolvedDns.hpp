#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tools/vantryctl/DoctorCheck.hpp"

namespace vantry {

// The DNSOverTLS= a resolved.conf text sets in its [Resolve] section: "yes", "opportunistic"
// or "no" (systemd's other spellings of yes and no become these), "" where it resets the
// setting to its default, nothing where the text does not set it.
std::optional<std::string> resolvedDnsOverTLS(std::string_view configuration);

// What systemd-resolved uses: /etc/systemd/resolved.conf, then each drop-in in
// resolved.conf.d/*.conf in name order, a later setting replacing an earlier one; "no" (its
// default) where none sets it.
struct DnsOverTLSSetting {
  std::string value;
  std::filesystem::path source;  // empty for the default
};
DnsOverTLSSetting resolvedDnsOverTLSSetting(const std::filesystem::path& etc);

// Whether the machine's DNS goes over TLS, from resolved's setting and the TCP connections to
// port 853 now open.
Check dnsOverTLSCheck(const DnsOverTLSSetting& setting, std::size_t connectionsTo853);

}  // namespace vantry
