/*
 * Checks that VPN-like network interfaces are found in a directory laid out like /sys/class/net,
 * and that finding one turns the verdict from ok to a warning naming them. The interfaces are made
 * as folders with a type file, so the result does not depend on the machine's own network.
 */
#include "tools/vantryctl/TunnelInterfaces.hpp"

#include <gtest/gtest.h>

#include "tests/vantryctl/FixtureTree.hpp"

namespace vantry {
namespace {

// Either sign is enough. tap1 has the type 1 of eth0 and is found by its name, while corpvpn has a
// name that says nothing and is found by its type 65534. ifb0 has neither and must stay out.
TEST(TunnelInterfaces, FindsTunnelsByNameAndByLinkType) {
  const FixtureTree tree;
  // Each interface with its link type, as /sys/class/net/NAME/type gives it.
  for (const auto& [name, type] :
       std::vector<std::pair<std::string, std::string>>{{"lo", "772"},
                                                        {"eth0", "1"},
                                                        {"ifb0", "1"},
                                                        {"wg0", "65534"},
                                                        {"tun3", "65534"},
                                                        {"tap1", "1"},
                                                        {"ppp0", "512"},
                                                        {"corpvpn", "65534"},
                                                        {"dialup", "512"},
                                                        {"wlan0", "1"}}) {
    tree.write(std::filesystem::path(name) / "type", type + "\n");
  }
  tree.folder("tun9");  // going away: its type can no longer be read
  // The names come back sorted, not in the order they were written above.
  EXPECT_EQ(tunnelInterfaces(tree.root()),
            (std::vector<std::string>{"corpvpn", "dialup", "ppp0", "tap1", "tun3", "tun9", "wg0"}));
  EXPECT_TRUE(tunnelInterfaces(tree.root() / "missing").empty());
}

TEST(TunnelInterfaces, ATunnelIsAWarning) {
  EXPECT_EQ(tunnelCheck({}).level, CheckLevel::ok);
  const auto check = tunnelCheck({"tun0", "wg0"});
  EXPECT_EQ(check.level, CheckLevel::warn);
  EXPECT_TRUE(check.meaning.starts_with("tun0, wg0: ")) << check.meaning;
  EXPECT_FALSE(check.fix.empty());
}

}  // namespace
}  // namespace vantry
