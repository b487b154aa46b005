/*
 * Follows flows that may carry encrypted DNS through the guard: newFlow judges them as they open,
 * helloVerdict by the name in a TLS hello, and outboundData as more bytes leave. The current state
 * is passed to every one of these calls, so a test plays a change of the lock by switching between
 * the locked and unlocked states. The guard remembers the flows it follows, which makes the order
 * of calls matter: outboundData has a verdict for a flow taken on earlier and gives nullopt once
 * that flow is decided or forgotten. Refusals are also checked through the lines they write to the
 * recording sink.
 */
#include "VantryFilter/EncryptedDnsGuard.hpp"

#include <gtest/gtest.h>

#include "tests/Support/RecordingLogSink.hpp"
#include "tests/Support/ScriptedFlowSource.hpp"
#include "tests/VantryCore/ClientHelloBuilder.hpp"
#include "tests/VantryCore/DnsMessageBuilder.hpp"

namespace vantry {
namespace {

// The two states differ in the lock alone. Their blocklist names a domain the guard's own rules do
// not have, to show that the guard leaves it to others.
VantryState stateWith(bool locked) {
  const auto lock = locked ? Lock::locked(0.0, std::nullopt) : Lock::unlocked(std::nullopt);
  return VantryState(lock, Blocklist({*Domain::make("blocked.example")}), false);
}

// A DNS query: id 7, the recursion-desired flag, one question and three empty sections, then the
// name with type A and class IN.
Bytes queryFor(const std::string& name) {
  Message message;
  return message.u16(7).u16(0x0100).u16(1).u16(0).u16(0).u16(0).name(name).u16(1).u16(1).bytes;
}

class EncryptedDnsGuardTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared: the logger needs the sink, and the
  // guard needs the logger.
  std::shared_ptr<RecordingLogSink> sink = std::make_shared<RecordingLogSink>();
  Logger log{"com.korvane.vantrykey", "flow", sink};
  EncryptedDnsGuard guard{EncryptedDnsRules(Blocklist({*Domain::make("dns.example")})), log};
  const VantryState locked = stateWith(true);
  const VantryState unlocked = stateWith(false);
};

TEST_F(EncryptedDnsGuardTest, EncryptedDnsIsRefusedWhileLockedAndFollowedWhileUnlocked) {
  // The answer for a flow that may go on but stays under the guard's eye, so that it can still be
  // cut when the lock closes.
  const auto followed = NewFlowVerdict::filterData(false, 0, true, InspectedFlow::newFlowPeekBytes);
  const struct {
    std::optional<std::string> host;
    int protocol;
    std::uint16_t port;
    // In both columns nullopt means the guard has no say and the flow is judged elsewhere.
    std::optional<NewFlowVerdict> whileLocked;
    std::optional<NewFlowVerdict> whileUnlocked;
  } cases[] = {
      {std::nullopt, 6, 853, NewFlowVerdict::drop(), followed},
      {std::nullopt, 17, 853, NewFlowVerdict::drop(), followed},
      {"Mozilla.DNS.example", 6, 443, NewFlowVerdict::drop(), followed},
      {"use-application-dns.net", 6, 443, NewFlowVerdict::drop(), followed},
      {std::nullopt, 17, 53,
       NewFlowVerdict::filterData(false, 0, true, EncryptedDnsRules::queryPeekBytes), std::nullopt},
      // An endpoint's address that is also the machine's resolver: its plain DNS is still read,
      // not refused, and its QUIC is.
      {"dns.example", 17, 53,
       NewFlowVerdict::filterData(false, 0, true, EncryptedDnsRules::queryPeekBytes), std::nullopt},
      {"dns.example", 6, 53,
       NewFlowVerdict::filterData(false, 0, true, EncryptedDnsRules::queryLengthBytes),
       std::nullopt},
      {"dns.example", 17, 443, NewFlowVerdict::drop(), followed},
      // The blocklist's to judge.
      {"blocked.example", 6, 443, std::nullopt, std::nullopt},
      {std::nullopt, 6, 443, std::nullopt, std::nullopt},
  };
  for (const auto& given : cases) {
    const auto flow =
        makeSocketFlow(given.host, given.protocol, HostPortEndpoint{"192.0.2.1", given.port}, {});
    // The IP protocol numbers are 6 for TCP and 17 for UDP, the two that the cases use.
    const auto transport = given.protocol == 6 ? Transport::tcp : Transport::udp;
    EXPECT_EQ(guard.newFlow(*flow, given.host, transport, given.port, locked), given.whileLocked)
        << given.host.value_or("-") << " " << given.port;
    EXPECT_EQ(guard.newFlow(*flow, given.host, transport, given.port, unlocked),
              given.whileUnlocked)
        << given.host.value_or("-") << " " << given.port;
  }
  const auto lines = sink->messages("flow");
  // One line for each drop in the whileLocked column: the first four cases and the QUIC one.
  // Followed flows write nothing, so lines[2] belongs to the third case, whose name keeps its
  // capitals.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[0].ends_with(" reason=dns-over-tls port=853")) << lines[0];
  EXPECT_TRUE(lines[2].ends_with(" reason=dns-over-https name=Mozilla.DNS.example from=host"))
      << lines[2];
}

TEST_F(EncryptedDnsGuardTest, EncryptedDnsOpenedWhileUnlockedIsCutOnceLocked) {
  const auto flow = makeSocketFlow(std::nullopt, 6, HostPortEndpoint{"192.0.2.1", 853}, {});
  // The rest of the test depends on the guard having taken the flow on, hence an assertion that
  // stops here.
  ASSERT_TRUE(guard.newFlow(*flow, std::nullopt, Transport::tcp, 853, unlocked));
  const Bytes chunk(100, 0x17);
  // Passes all 100 bytes of the chunk and asks to see what follows.
  EXPECT_EQ(guard.outboundData(*flow, 0, chunk, unlocked),
            DataVerdict::passAndPeek(100, InspectedFlow::watchPeekBytes));
  EXPECT_TRUE(sink->messages("flow").empty());
  // As the filter's state changes, it shows the flow again with nothing new.
  EXPECT_EQ(guard.outboundData(*flow, 100, {}, locked), DataVerdict::drop());
  EXPECT_TRUE(sink->messages("flow").back().ends_with(" reason=dns-over-tls port=853"));
  // The drop settled the flow, so the guard no longer knows it and gives no verdict.
  EXPECT_EQ(guard.outboundData(*flow, 100, chunk, locked), std::nullopt);
}

TEST_F(EncryptedDnsGuardTest, ADnsFlowIsReadUntilItAsksForTheCanaryOrTheLockOpens) {
  const auto flow = makeSocketFlow(std::nullopt, 17, HostPortEndpoint{"192.0.2.53", 53}, {});
  const auto other = queryFor("example.org");
  const auto canary = queryFor("use-application-dns.net");
  ASSERT_TRUE(guard.newFlow(*flow, std::nullopt, Transport::udp, 53, locked));
  EXPECT_EQ(guard.outboundData(*flow, 0, other, locked),
            DataVerdict::passAndPeek(static_cast<std::int64_t>(other.size()),
                                     EncryptedDnsRules::queryPeekBytes));
  // The first datagram did not end the reading: the canary is caught in the second one, at the
  // offset where the first ended.
  EXPECT_EQ(guard.outboundData(*flow, other.size(), canary, locked), DataVerdict::drop());
  EXPECT_TRUE(sink->messages("flow").back().ends_with(" reason=canary from=dns-query"));
  // Decided: the flow is no longer the guard's.
  EXPECT_EQ(guard.outboundData(*flow, 0, canary, locked), std::nullopt);

  // Opening the same flow again starts it afresh, although it was decided before.
  ASSERT_TRUE(guard.newFlow(*flow, std::nullopt, Transport::udp, 53, locked));
  // An unlocked state ends the reading with a final allow, even for the canary; locking again on
  // the next line does not bring the flow back.
  EXPECT_EQ(guard.outboundData(*flow, 0, canary, unlocked), DataVerdict::allow());
  EXPECT_EQ(guard.outboundData(*flow, 0, canary, locked), std::nullopt);

  // A flow that completes, or a stop, leaves nothing behind.
  ASSERT_TRUE(guard.newFlow(*flow, std::nullopt, Transport::udp, 53, locked));
  guard.forget(flow->identifier);
  EXPECT_EQ(guard.outboundData(*flow, 0, canary, locked), std::nullopt);
  ASSERT_TRUE(guard.newFlow(*flow, std::nullopt, Transport::udp, 53, locked));
  guard.forgetAll();
  EXPECT_EQ(guard.outboundData(*flow, 0, canary, locked), std::nullopt);
}

TEST_F(EncryptedDnsGuardTest, AHelloNamingAnEndpointIsRefusedWhileLockedAndFollowedOtherwise) {
  const auto flow = makeSocketFlow(std::nullopt, 6, HostPortEndpoint{"192.0.2.1", 443}, {});
  const auto endpoint = wire::ClientHelloBuilder().serverName("dns.example").record();
  const auto site = wire::ClientHelloBuilder().serverName("site.example").record();
  const auto awaiting = InspectedFlow::awaitingHello();
  // No newFlow call is needed first: helloVerdict works from the inspection state it is given.
  EXPECT_EQ(guard.helloVerdict(*flow, awaiting, 0, endpoint, locked), DataVerdict::drop());
  EXPECT_TRUE(
      sink->messages("flow").back().ends_with(" reason=dns-over-https name=dns.example from=sni"));
  // Three ways to get no verdict: a name that is no endpoint, data that does not start at offset
  // 0, and a flow that is already watched for another subject instead of awaiting its hello.
  EXPECT_EQ(guard.helloVerdict(*flow, awaiting, 0, site, locked), std::nullopt);
  EXPECT_EQ(guard.helloVerdict(*flow, awaiting, 1, endpoint, locked), std::nullopt);
  const auto watched = InspectedFlow::watching(
      FlowSubject::named("blocked.example", NameSource::host, Carrier::tcp));
  EXPECT_EQ(guard.helloVerdict(*flow, watched, 0, endpoint, locked), std::nullopt);

  const auto size = static_cast<std::int64_t>(endpoint.size());
  // The whole hello is passed and the guard starts to follow the flow, which is why the empty
  // chunk below is dropped as soon as the state is locked.
  EXPECT_EQ(guard.helloVerdict(*flow, awaiting, 0, endpoint, unlocked),
            DataVerdict::passAndPeek(size, InspectedFlow::watchPeekBytes));
  EXPECT_EQ(guard.outboundData(*flow, endpoint.size(), {}, locked), DataVerdict::drop());
}

}  // namespace
}  // namespace vantry
