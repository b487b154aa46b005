/*
 * Checks how a relay counts per address: which addresses share a count, how many connections one
 * may hold, how fast it may connect and send requests, and when it is forgotten. A rate reads as
 * {tokens per second, burst}. Times are one start plus fixed offsets, so refills are exact and no
 * test sleeps.
 */
#include "tools/relay/AddressLimits.hpp"

#include <gtest/gtest.h>

namespace vantry {
namespace {

using std::chrono::seconds;

TEST(AddressLimits, AnAddressStandsForItselfAndAnIPv6OneForItsBlock) {
  EXPECT_EQ(AddressLimits::key(QHostAddress("192.0.2.7")), "192.0.2.7");
  EXPECT_EQ(AddressLimits::key(QHostAddress("::ffff:192.0.2.7")), "192.0.2.7");
  // The block is the first 64 bits: two hosts that differ only after them share one key.
  EXPECT_EQ(AddressLimits::key(QHostAddress("2001:db8:1:2:aaaa::1")), "2001:db8:1:2::/64");
  EXPECT_EQ(AddressLimits::key(QHostAddress("2001:db8:1:2:bbbb::9")), "2001:db8:1:2::/64");
}

TEST(AddressLimits, ConnectionsAreCappedAndTakenAtTheirRate) {
  AddressLimits limits({.connections = 2, .connectionRate = {1, 3}, .requestRate = {1, 1}});
  const auto start = AddressLimits::Clock::now();
  EXPECT_TRUE(limits.admit("a", start));
  EXPECT_TRUE(limits.admit("a", start));
  EXPECT_FALSE(limits.admit("a", start));  // two held
  EXPECT_TRUE(limits.admit("b", start));
  limits.release("a");
  // The refusal at the cap cost no token, so this takes the last of the burst of 3.
  EXPECT_TRUE(limits.admit("a", start));
  limits.release("a");
  EXPECT_FALSE(limits.admit("a", start));  // one held, but three opened at once
  EXPECT_TRUE(limits.admit("a", start + seconds(1)));
}

TEST(AddressLimits, RequestsAreRefilledAtTheirRate) {
  AddressLimits limits({.connections = 2, .connectionRate = {1, 1}, .requestRate = {0.5, 2}});
  const auto start = AddressLimits::Clock::now();

  EXPECT_EQ(limits.takeRequest("c", start), std::nullopt);
  EXPECT_EQ(limits.takeRequest("c", start), std::nullopt);
  // A whole token at 0.5 a second takes 2 s; one second later half of it is back and 1 s remains.
  EXPECT_EQ(limits.takeRequest("c", start), seconds(2));
  EXPECT_EQ(limits.takeRequest("c", start + seconds(1)), seconds(1));
  EXPECT_EQ(limits.takeRequest("c", start + seconds(2)), std::nullopt);
  EXPECT_EQ(limits.takeRequest("c", start + seconds(2)), seconds(2));
}

TEST(AddressLimits, OnlyAddressesWithConnectionsOrSpentRequestsAreRemembered) {
  AddressLimits limits({.connections = 2, .connectionRate = {1, 2}, .requestRate = {1, 2}});
  const auto start = AddressLimits::Clock::now();
  ASSERT_TRUE(limits.admit("held", start));
  ASSERT_EQ(limits.takeRequest("spent", start), std::nullopt);
  ASSERT_TRUE(limits.admit("closed", start));
  limits.release("closed");
  limits.forgetIdle(start);
  EXPECT_EQ(limits.size(), 3u);  // the buckets of "spent" and "closed" are not full again yet
  // Each had spent one token of 2, and one second at rate 1 brings it back.
  limits.forgetIdle(start + seconds(1));
  EXPECT_EQ(limits.size(), 1u);  // "held"
}

}  // namespace
}  // namespace vantry
