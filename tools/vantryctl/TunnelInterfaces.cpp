/*
 * Finds the tunnel interfaces by name or link type and turns the list into a check that warns when
 * it is not empty.
 */
#include "tools/vantryctl/TunnelInterfaces.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "tools/vantryctl/TextFile.hpp"

namespace vantry {

namespace {
constexpr std::string_view linkTypeNone = "65534";
constexpr std::string_view linkTypePPP = "512";
}  // namespace

std::vector<std::string> tunnelInterfaces(const std::filesystem::path& sysClassNet) {
  std::vector<std::string> tunnels;
  std::error_code error;
  // With the error code passed in, a directory that cannot be opened gives an empty range, and so
  // no tunnels.
  for (const auto& entry : std::filesystem::directory_iterator(sysClassNet, error)) {
    const auto name = entry.path().filename().string();
    // Without a readable type the name alone decides.
    auto type = readTextFile(entry.path() / "type").value_or("");
    // The kernel ends the value with a newline, and "65534\n" would not equal linkTypeNone.
    type.erase(std::remove(type.begin(), type.end(), '\n'), type.end());
    const bool named = name.starts_with("tun") || name.starts_with("tap") ||
                       name.starts_with("wg") || name.starts_with("ppp");
    if (named || type == linkTypeNone || type == linkTypePPP) {
      tunnels.push_back(name);
    }
  }
  // Directory order is unspecified.
  std::sort(tunnels.begin(), tunnels.end());
  return tunnels;
}

Check tunnelCheck(const std::vector<std::string>& tunnels) {
  if (tunnels.empty()) {
    return {"tunnels", CheckLevel::ok, "no tunnel or VPN interface", ""};
  }
  return {"tunnels", CheckLevel::warn,
          fmt::format("{}: a VPN can carry programs' traffic and DNS past the machine's own; "
                      "programs set to use the proxy are still judged",
                      fmt::join(tunnels, ", ")),
          "switch the VPN off while locked, or check what it carries"};
}

}  // namespace vantry
