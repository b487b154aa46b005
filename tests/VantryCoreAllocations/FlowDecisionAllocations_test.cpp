/*
 * Checks that deciding a flow makes no heap allocation, for hosts of 11 to 253 characters, over
 * TCP and UDP, under four combinations of lock, blocklist and flag. Hosts, states, origin and
 * chunk are built up front; the counter is then reset for each combination and read once the flow
 * and its next chunk have been judged. A second test proves that the counter does count, without
 * which a zero would mean nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "VantryCore/FlowDecision.hpp"
#include "tests/VantryCoreAllocations/CountingAllocator.hpp"

namespace vantry {
namespace {

// A host name of the given length under example.com, made of labels of at most 63 characters.
std::string hostUnderExampleCom(std::size_t length) {
  // For 100 the name grows from 11 to 75 with a label of 63 and its dot, then to 100 with one of
  // 24. A length that leaves room for the dot alone, such as 12, would give an empty label; the
  // test makes sure that its lengths yield valid names.
  std::string host = "example.com";
  while (host.size() < length) {
    const std::size_t label = std::min<std::size_t>(63, length - host.size() - 1);
    host = std::string(label, 'a') + "." + host;
  }
  return host;
}

TEST(FlowDecisionAllocations, DecidingNamedAndWatchedFlowsAllocatesNothing) {
  std::vector<std::string> hosts;
  for (const std::size_t length : {11, 16, 100, 200, 253}) {
    hosts.push_back(hostUnderExampleCom(length));
    ASSERT_EQ(hosts.back().size(), length);
    ASSERT_TRUE(Domain::make(hosts.back())) << hosts.back();
  }
  std::vector<Domain> domains{*Domain::make("example.com")};
  for (int index = 0; index < 1000; ++index) {
    domains.push_back(*Domain::make("site" + std::to_string(index) + ".example.org"));
  }
  const Blocklist blocklist(std::move(domains));
  const VantryState states[] = {
      VantryState(Lock::unlocked(std::nullopt), blocklist, false),
      VantryState(Lock::locked(1, std::nullopt), blocklist, false),
      VantryState(Lock::locked(1, std::nullopt), blocklist, true),
      VantryState(Lock::unlocked(std::nullopt), Blocklist(), false),
  };
  const Origin origin = Origin::nonGUI(NonGUIReason::unidentified());
  const Bytes chunk(1400, 0x17);

  for (const auto& state : states) {
    for (const auto& host : hosts) {
      for (const auto transport : {Transport::tcp, Transport::udp}) {
        CountingAllocator::reset();
        // The filter's whole road for a new named flow and its next chunk.
        const auto step = FlowStep::newFlow(host, transport, 443, state);
        if (const auto* enforced = std::get_if<FlowStep::Enforce>(&step.value)) {
          // The origin is handed over by reference, so the callback itself copies nothing.
          outcome(enforced->enforcement, [&]() -> const Origin& { return origin; });
        }
        if (const auto flow = step.continuation()) {
          flow->outbound(chunk, 4096, state).continuation();
        }
        EXPECT_EQ(CountingAllocator::count(), 0u) << host.size() << " characters";
      }
    }
  }
}

TEST(FlowDecisionAllocations, CounterSeesAllocations) {
  CountingAllocator::reset();
  const auto text = std::make_unique<std::string>(300, 'x');
  // One allocation for the string object and one for its 300 characters, too many to be stored
  // inside it.
  EXPECT_EQ(CountingAllocator::count(), 2u);
}

}  // namespace
}  // namespace vantry
