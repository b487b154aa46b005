#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/vantryctl/DoctorCheck.hpp"

namespace vantry {

// The DnsOverHttpsMode a managed-policy file sets ("off", "automatic", "secure").
std::optional<std::string> chromiumPolicyMode(std::string_view policyJSON);

// The dns_over_https.mode a browser's "Local State" file holds.
std::optional<std::string> chromiumLocalStateMode(std::string_view localStateJSON);

// One check per Chromium-based browser found (Chromium, Google Chrome): its managed policy in
// `etc` where one sets the mode, else its own setting under `configHome`.
std::vector<Check> chromiumDnsChecks(const std::filesystem::path& configHome,
                                     const std::filesystem::path& etc);

}  // namespace vantry
