/*
 * Plays both the client and the judge of an outbound stream against the buffer that stands between
 * them. Bytes go in through receive, a due look shows the held ones with their stream offset, and
 * the verdict given to apply decides what is forwarded and whether inspection goes on, turns into
 * a plain splice or closes the flow. A verdict that passes nothing and asks for a larger look
 * starts a wait, which ends when enough bytes arrive, the time runs out or the client closes. Once
 * no further look can come, complete takes the last verdict.
 */
#include "Platform/ProxyFlowSource/OutboundInspection.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>

namespace vantry {
namespace {

using Next = OutboundInspection::Outcome::Next;

// Stream bytes numbered by their offset, so that every look shows where it came from.
Bytes streamBytes(std::size_t from, std::size_t count) {
  Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The value is the offset modulo 256, so offset 256 is 0 again; neighbouring bytes still
    // differ, which exposes a look or forward that is shifted by a few bytes.
    bytes[i] = static_cast<std::uint8_t>(from + i);
  }
  return bytes;
}

Bytes lookOf(const OutboundInspection& inspection) {
  const auto look = inspection.look();
  return Bytes(look.begin(), look.end());
}

TEST(OutboundInspection, WatchedFlowShowsEveryChunkAsItArrives) {
  OutboundInspection inspection(4096);
  EXPECT_FALSE(inspection.isLookDue());
  EXPECT_TRUE(inspection.wantsMoreBytes());
  EXPECT_TRUE(inspection.receive(streamBytes(0, 10)).empty());
  ASSERT_TRUE(inspection.isLookDue());
  EXPECT_EQ(inspection.lookOffset(), 0u);
  EXPECT_EQ(lookOf(inspection), streamBytes(0, 10));

  // All 10 shown bytes are passed, so nothing is held and the huge peek size does not delay the
  // next look: the 5 bytes that follow are shown as soon as they come.
  auto outcome =
      inspection.apply(DataVerdict::passAndPeek(10, std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(outcome.next, Next::inspect);
  EXPECT_EQ(outcome.forward, streamBytes(0, 10));
  EXPECT_FALSE(inspection.isLookDue());

  EXPECT_TRUE(inspection.receive(streamBytes(10, 5)).empty());
  ASSERT_TRUE(inspection.isLookDue());
  EXPECT_EQ(inspection.lookOffset(), 10u);
  EXPECT_EQ(lookOf(inspection), streamBytes(10, 5));

  outcome = inspection.apply(DataVerdict::drop());
  EXPECT_EQ(outcome.next, Next::close);
  EXPECT_TRUE(outcome.forward.empty());
}

TEST(OutboundInspection, LargerLookWaitsUntilTheAskedBytesArrived) {
  OutboundInspection inspection(4096);
  (void)inspection.receive(streamBytes(0, 100));
  ASSERT_TRUE(inspection.isLookDue());
  // The first look showed a ClientHello's start; the provider asks for 300 from offset 0.
  auto outcome = inspection.apply(DataVerdict::passAndPeek(0, 300));
  EXPECT_EQ(outcome.next, Next::inspect);
  EXPECT_TRUE(outcome.forward.empty());
  EXPECT_FALSE(inspection.isLookDue());
  EXPECT_TRUE(inspection.awaitsLargerLook());

  (void)inspection.receive(streamBytes(100, 150));
  // 100 + 150 = 250 bytes are held, still short of the 300 asked for.
  EXPECT_FALSE(inspection.isLookDue());
  (void)inspection.receive(streamBytes(250, 100));
  ASSERT_TRUE(inspection.isLookDue());
  EXPECT_FALSE(inspection.awaitsLargerLook());
  EXPECT_EQ(inspection.lookOffset(), 0u);
  // 350 bytes are held by now, but the look stops at the 300 that were asked for.
  EXPECT_EQ(lookOf(inspection), streamBytes(0, 300));

  outcome = inspection.apply(DataVerdict::allow());
  EXPECT_EQ(outcome.next, Next::splice);
  // Allowing releases the 50 bytes beyond the look too, though they were never shown.
  EXPECT_EQ(outcome.forward, streamBytes(0, 350));
}

TEST(OutboundInspection, LargerLookIsShownWhenTheWaitTimesOut) {
  OutboundInspection inspection(4096);
  (void)inspection.receive(streamBytes(0, 100));
  (void)inspection.apply(DataVerdict::passAndPeek(0, 300));
  (void)inspection.receive(streamBytes(100, 20));
  inspection.lookTimedOut();
  ASSERT_TRUE(inspection.isLookDue());
  EXPECT_EQ(lookOf(inspection), streamBytes(0, 120));
  // A new verdict starts a new wait.
  (void)inspection.apply(DataVerdict::passAndPeek(0, 300));
  EXPECT_FALSE(inspection.isLookDue());
  EXPECT_TRUE(inspection.awaitsLargerLook());
}

TEST(OutboundInspection, AfterTheCloseOnlyUnseenBytesMakeALook) {
  OutboundInspection seenAll(4096);
  (void)seenAll.receive(streamBytes(0, 100));
  (void)seenAll.apply(DataVerdict::passAndPeek(0, 300));
  seenAll.clientClosed();
  // The 100 held bytes were already shown and no more can come, so another look would only repeat
  // them.
  EXPECT_FALSE(seenAll.isLookDue());
  EXPECT_FALSE(seenAll.wantsMoreBytes());
  ASSERT_TRUE(seenAll.isComplete());
  auto outcome = seenAll.complete(DataVerdict::allow());
  EXPECT_EQ(outcome.next, Next::splice);
  EXPECT_EQ(outcome.forward, streamBytes(0, 100));

  OutboundInspection moreArrived(4096);
  (void)moreArrived.receive(streamBytes(0, 100));
  (void)moreArrived.apply(DataVerdict::passAndPeek(0, 300));
  (void)moreArrived.receive(streamBytes(100, 50));
  moreArrived.clientClosed();
  ASSERT_TRUE(moreArrived.isLookDue());
  EXPECT_EQ(lookOf(moreArrived), streamBytes(0, 150));
  (void)moreArrived.apply(DataVerdict::passAndPeek(0, 300));
  // The verdict asks for 300 bytes again, but all 150 have been shown and the client has closed,
  // so there is nothing left to wait for.
  EXPECT_TRUE(moreArrived.isComplete());
  EXPECT_EQ(moreArrived.complete(DataVerdict::drop()).next, Next::close);
}

TEST(OutboundInspection, PassingMoreThanHeldLetsLaterBytesThroughUnseen) {
  OutboundInspection inspection(4096);
  (void)inspection.receive(streamBytes(0, 20));
  auto outcome = inspection.apply(DataVerdict::passAndPeek(50, 10));
  EXPECT_EQ(outcome.forward, streamBytes(0, 20));
  EXPECT_FALSE(inspection.isLookDue());
  // Of the 50 bytes passed, 20 went out at once, which leaves 30 for later. From the 40 that
  // arrive now, offsets 20 to 49 go straight through and 50 to 59 are held for the next look.
  EXPECT_EQ(inspection.receive(streamBytes(20, 40)), streamBytes(20, 30));
  ASSERT_TRUE(inspection.isLookDue());
  EXPECT_EQ(inspection.lookOffset(), 50u);
  EXPECT_EQ(lookOf(inspection), streamBytes(50, 10));
}

TEST(OutboundInspection, PassingPartOfALookShowsTheRestAtItsOffset) {
  OutboundInspection inspection(4096);
  (void)inspection.receive(streamBytes(0, 30));
  auto outcome = inspection.apply(DataVerdict::passAndPeek(10, 4096));
  EXPECT_EQ(outcome.forward, streamBytes(0, 10));
  // The remaining 20 bytes are shown again at once, without waiting for the 4096 asked for,
  // because this verdict did pass something.
  ASSERT_TRUE(inspection.isLookDue());
  EXPECT_EQ(inspection.lookOffset(), 10u);
  EXPECT_EQ(lookOf(inspection), streamBytes(10, 20));
}

TEST(OutboundInspection, LooksAreBoundedAndAskingForNothingLetsTheRestPass) {
  OutboundInspection inspection(std::numeric_limits<std::int64_t>::max());
  (void)inspection.receive(Bytes(OutboundInspection::maximumLookBytes + 100, 7));
  // The size asked for is unlimited here, so it is the class's own maximum that cuts the look.
  EXPECT_EQ(inspection.look().size(), OutboundInspection::maximumLookBytes);
  auto outcome = inspection.apply(DataVerdict::passAndPeek(5, 0));
  EXPECT_EQ(outcome.next, Next::splice);
  EXPECT_EQ(outcome.forward.size(), 5u);
}

}  // namespace
}  // namespace vantry
