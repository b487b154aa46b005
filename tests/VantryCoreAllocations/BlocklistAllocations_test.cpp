/*
 * Checks that matching a host against a list of 5000 domains makes no heap allocation and still
 * gives the right answer. The list and the hosts are built first, then the shared counter is reset
 * just before each match and read just after it, so their own allocations stay out of the count.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VantryCore/Blocklist.hpp"
#include "tests/VantryCoreAllocations/CountingAllocator.hpp"

namespace vantry {
namespace {

// Hosts as systems report them: mixed case, a trailing dot, up to the 253-character limit.
TEST(BlocklistAllocations, MatchingAllocatesNothingUpTo253Characters) {
  std::vector<Domain> domains;
  for (int index = 0; index < 5000; ++index) {
    domains.push_back(*Domain::make("site" + std::to_string(index) + ".example"));
  }
  const Blocklist list(std::move(domains));
  std::string deep = "site7.example";
  // Each label adds 10 characters to the 13 of site7.example, so 24 of them end at exactly 253.
  while (deep.size() + 10 <= 253) {
    deep = "label0123." + deep;
  }
  const std::vector<std::pair<std::string, bool>> hosts = {{"a", false},
                                                           {"SITE42.example.", true},
                                                           {"www.site4999.EXAMPLE", true},
                                                           {deep, true},
                                                           {"no.such.host.example.org.", false},
                                                           {std::string(253, 'x'), false}};

  for (const auto& [host, blocked] : hosts) {
    ASSERT_LE(host.size(), 253u);
    CountingAllocator::reset();
    const bool matched = list.matches(host);
    EXPECT_EQ(CountingAllocator::count(), 0u) << host;
    // Compared after the count is read, so nothing the assertions allocate can reach it.
    EXPECT_EQ(matched, blocked) << host;
  }
}

}  // namespace
}  // namespace vantry
