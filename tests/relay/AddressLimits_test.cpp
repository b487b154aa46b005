#include "tools/relay/AddressLimits.hpp"

#include <gtest/gtest.h>

namespace vantry {
namespace {

using std::chrono::seconds;

TEST(AddressLimits, AnAddressStandsForItselfAndAnIPv6OneForItsBlock) {
  EXPECT_EQ(AddressLimits::key(QHostAddress("192.0.2.7")), "192.0.2.7");
  EXPECT_EQ(AddressLimits::key(QHostAddress("::ffff:192.0.2.7")), "192.0.2.7");
  EXPECT_EQ(AddressLimits::key(QHostAddress("2001:db8:1:2:aaaa::1")), "2001:db8:1:2::/64");
  EXPECT_EQ(AddressLimits::key(QHostAddress("2001:db8:1:2:bbbb::9")), "2001:db8:1:2::/64");
}

TEST(AddressLimits, ConnectionsAreCappedAndRequestsRefilledAtTheirRate) {
  AddressLimits limits({.connections = 2, .requestsPerSecond = 0.5, .burst = 2});
  const auto start = AddressLimits::Clock::now();
  EXPECT_TRUE(limits.admit("a", start));
  EXPECT_TRUE(limits.admit("a", start));
  EXPECT_FALSE(limits.admit("a", start));
  EXPECT_TRUE(limits.admit("b", start));
  limits.release("a");
  EXPECT_TRUE(limits.admit("a", start));

  EXPECT_EQ(limits.takeRequest("c", start), std::nullopt);
  EXPECT_EQ(limits.takeRequest("c", start), std::nullopt);
  EXPECT_EQ(limits.takeRequest("c", start), seconds(2));
  EXPECT_EQ(limits.takeRequest("c", start + seconds(1)), seconds(1));
  EXPECT_EQ(limits.takeRequest("c", start + seconds(2)), std::nullopt);
  EXPECT_EQ(limits.takeRequest("c", start + seconds(2)), seconds(2));
}

TEST(AddressLimits, OnlyAddressesWithConnectionsOrSpentRequestsAreRemembered) {
  AddressLimits limits({.connections = 2, .requestsPerSecond = 1, .burst = 2});
  const auto start = AddressLimits::Clock::now();
  ASSERT_TRUE(limits.admit("held", start));
  ASSERT_EQ(limits.takeRequest("spent", start), std::nullopt);
  ASSERT_TRUE(limits.admit("closed", start));
  limits.release("closed");
  limits.forgetIdle(start);
  EXPECT_EQ(limits.size(), 2u);  // "held" and "spent"
  limits.forgetIdle(start + seconds(1));
  EXPECT_EQ(limits.size(), 1u);
}

}  // namespace
}  // namespace vantry
