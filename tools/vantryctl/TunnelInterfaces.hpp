#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tools/vantryctl/DoctorCheck.hpp"

namespace vantry {

// The tunnel and VPN interfaces in `sysClassNet` (/sys/class/net), in name order: named tun*,
// tap*, wg* or ppp*, or of a link type without hardware addresses (none, 65534) or PPP (512).
std::vector<std::string> tunnelInterfaces(const std::filesystem::path& sysClassNet);

Check tunnelCheck(const std::vector<std::string>& tunnels);

}  // namespace vantry
