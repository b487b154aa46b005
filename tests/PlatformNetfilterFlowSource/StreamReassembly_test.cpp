/*
 * Feeds TCP segments to a StreamReassembly by sequence number and checks the gap-free bytes it
 * gives back, whether each add kept its bytes faithfully, and how many bytes it holds. The
 * table-driven test builds a fresh stream for each case and looks at the result only after the
 * last segment. A separate test covers discarding bytes that were passed on, which moves the start
 * of the stream.
 */
#include "Platform/NetfilterFlowSource/StreamReassembly.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantry {
namespace {

struct Segment {
  std::int64_t offset;  // from the first byte after the SYN
  std::string text;
};

struct ReassemblyCase {
  std::string name;
  std::uint32_t synSequence;
  std::vector<Segment> segments;
  std::string contiguous;
  bool kept = true;         // every byte kept, and agreeing with the copies before
  std::size_t pending = 0;  // bytes held after the gap
};

class StreamReassemblyTest : public testing::TestWithParam<ReassemblyCase> {};

TEST_P(StreamReassemblyTest, GivesTheBytesWrittenInOrder) {
  const auto& given = GetParam();
  // The capacity of 16 is what the last two cases run into: "cutAtCapacity" offers 20 bytes and
  // keeps 16.
  StreamReassembly stream(given.synSequence, 16);
  bool kept = true;
  for (const auto& segment : given.segments) {
    // The cast wraps modulo 2^32, as sequence numbers do: with a SYN at 0xfffffffd, offset 0 is
    // sequence 0xfffffffe and offset 4 is sequence 2.
    const auto sequence = static_cast<std::uint32_t>(given.synSequence + 1 + segment.offset);
    // The call to add stands left of && so that it runs for every segment, even after an earlier
    // one gave false.
    kept =
        stream.add(sequence, std::span(reinterpret_cast<const std::uint8_t*>(segment.text.data()),
                                       segment.text.size())) &&
        kept;
  }
  const auto bytes = stream.contiguous();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), given.contiguous);
  EXPECT_EQ(kept, given.kept);
  EXPECT_EQ(stream.heldBytes(), given.contiguous.size() + given.pending);
}

// In "pendingCopyWins", "lo" waits at 3..4, so "LLO" at 2 adds only its first L and gives false;
// "He" then closes the gap to "HeLlo", and "x" at 6 stays pending behind the missing byte 5.
INSTANTIATE_TEST_SUITE_P(
    Segments, StreamReassemblyTest,
    testing::Values(
        ReassemblyCase{"inOrder", 1000, {{0, "Hello"}, {5, ", world"}}, "Hello, world"},
        ReassemblyCase{"outOfOrder", 1000, {{5, ", world"}, {0, "Hello"}}, "Hello, world"},
        ReassemblyCase{"gapLeftOpen", 1000, {{0, "He"}, {5, ", world"}}, "He", true, 7},
        ReassemblyCase{"retransmitted", 1000, {{0, "Hello"}, {0, "Hello"}, {5, "!"}}, "Hello!"},
        ReassemblyCase{"retransmissionCarriesMore", 1000, {{0, "Hel"}, {0, "Hello"}}, "Hello"},
        ReassemblyCase{
            "firstCopyWins", 1000, {{0, "Hello"}, {2, "LLO there"}}, "Hello there", false},
        ReassemblyCase{"pendingCopyWins",
                       1000,
                       {{3, "lo"}, {2, "LLO"}, {0, "He"}, {6, "x"}},
                       "HeLlo",
                       false,
                       1},
        ReassemblyCase{
            "pendingDisagreesWithThePrefixGrown", 1000, {{4, "o!"}, {0, "HellO"}}, "HellO!", false},
        ReassemblyCase{"overlappingPendingPieces",
                       1000,
                       {{7, "world"}, {4, "o, wo"}, {0, "Hell"}},
                       "Hello, world"},
        ReassemblyCase{"beforeTheStreamIgnored", 1000, {{-3, "abc"}, {0, "Hi"}}, "Hi"},
        ReassemblyCase{"straddlesTheStart", 1000, {{-2, "xyHi"}}, "Hi"},
        ReassemblyCase{"sequenceWraps", 0xfffffffd, {{0, "abcd"}, {4, "efgh"}}, "abcdefgh"},
        ReassemblyCase{"cutAtCapacity",
                       1000,
                       {{0, "0123456789"}, {10, "abcdefghij"}},
                       "0123456789abcdef",
                       false},
        ReassemblyCase{
            "pendingBeyondCapacityDropped", 1000, {{20, "far"}, {0, "near"}}, "near", false}),
    [](const auto& info) { return info.param.name; });

TEST(StreamReassembly, DiscardingPastTheHeldBytesKeepsWhatFollows) {
  // With the SYN at sequence 0, stream offset n has sequence n + 1.
  StreamReassembly stream(0, 64);
  const std::string first = "abcdef";
  const std::string later = "ghij";
  // Only "abc" is added, which leaves the gap at 3..5.
  stream.add(1, std::span(reinterpret_cast<const std::uint8_t*>(first.data()), 3));
  stream.add(1 + 6, std::span(reinterpret_cast<const std::uint8_t*>(later.data()), later.size()));
  // Bytes 0..7 are passed on, though 3..5 never arrived here: the held piece from 6 remains.
  stream.discardBefore(8);
  EXPECT_EQ(stream.start(), 8u);
  const auto bytes = stream.contiguous();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "ij");
  // Discarding does not renumber the stream: offsets still count from the first byte after the
  // SYN, whose own sequence number gives -1.
  EXPECT_EQ(stream.offsetOf(1 + 8), 8);
  EXPECT_EQ(stream.offsetOf(0), -1);
}

}  // namespace
}  // namespace vantry
