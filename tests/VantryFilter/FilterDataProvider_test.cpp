/*
 * Runs a filter provider inside its host and checks what it does with network flows: the verdict
 * for each scripted flow, the lines it logs and the state it enforces. A typical test saves a
 * state record to a configuration file in a temporary directory, starts the host so that the
 * provider loads it, then plays a flow and compares the trace with the log. Saves made after the
 * start arrive asynchronously, so tests poll a delivery count, the provider's state or the log
 * before judging further. Some tests call the provider directly, to change the state between two
 * steps of one flow. The last test builds its own host, because it needs a log sink that saves a
 * new state in the middle of the start.
 */
#include "VantryFilter/FilterDataProvider.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "Platform/ContentFilter/ConfigurationFile.hpp"
#include "Platform/FilterHost/FilterProviderHost.hpp"
#include "Platform/ProcessFacts/ProcProcessInformation.hpp"
#include "VantryCore/StateRecord.hpp"
#include "tests/Platform/TemporaryDirectory.hpp"
#include "tests/Support/FakeRunningApplicationRegistry.hpp"
#include "tests/Support/FilterSystemHooks.hpp"
#include "tests/Support/FlowScript.hpp"
#include "tests/Support/RecordingLogSink.hpp"
#include "tests/Support/ScriptedFlowSource.hpp"
#include "tests/VantryCore/ClientHelloBuilder.hpp"
#include "tests/VantryCore/QuicInitialBuilder.hpp"
#include "tests/VantryFilter/ProviderUnderHost.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;

VantryState stateWith(bool locked, bool blocksAgents) {
  const auto lock = locked ? Lock::locked(0.0, std::nullopt) : Lock::unlocked(std::nullopt);
  return VantryState(lock, Blocklist({*Domain::make("blocked.example")}), blocksAgents);
}

// A vendor of nullopt stores a configuration with no vendor dictionary at all, which is not the
// same as an empty dictionary that merely lacks a state record.
StoredFilterConfiguration storedWith(std::optional<VendorDictionary> vendor) {
  return {FilterProviderConfiguration{true, false, "com.korvane.vantrykey.filter", vendor},
          "Vantrykey", true};
}

// Each element of `writes` is one write by the client, so the way a hello is cut is part of the
// test. The protocol number 6 is TCP. Without a token the process behind the flow can't be
// identified.
SourcedFlow tcpFlow(std::optional<std::string> host, std::vector<Bytes> writes = {},
                    std::optional<Bytes> token = std::nullopt) {
  return {
      makeSocketFlow(std::move(host), 6, HostPortEndpoint{"203.0.113.1", 443}, std::move(token)),
      std::move(writes)};
}

// The same as tcpFlow but with protocol 17, UDP, and with each element standing for one whole
// datagram.
SourcedFlow quicFlow(std::optional<std::string> host, std::vector<Bytes> datagrams,
                     std::optional<Bytes> token = std::nullopt) {
  return {
      makeSocketFlow(std::move(host), 17, HostPortEndpoint{"203.0.113.1", 443}, std::move(token)),
      std::move(datagrams)};
}

// The client Initials of a ClientHello for `name`, cut over `count` datagrams.
std::vector<Bytes> initialsNaming(const std::string& name, std::size_t count = 1) {
  const Bytes hello = wire::ClientHelloBuilder{}.serverName(name).handshake();
  std::vector<Bytes> datagrams;
  // Adding 1 after the division makes `count` parts always cover the hello. With 300 bytes and 3
  // datagrams, part is 101 and the pieces are 101, 101 and 98 bytes long.
  const std::size_t part = hello.size() / count + 1;
  for (std::size_t at = 0; at < count; ++at) {
    wire::QuicPacketBuilder initial;
    // Rounding up can use up the hello early: 5 bytes over 4 datagrams gives parts of 2, and the
    // last would start at 6. Clamping to 5 makes that piece empty, where subspan past the end
    // would be undefined.
    const std::size_t from = std::min(hello.size(), at * part);
    // The frame carries its offset within the handshake, which is what lets the reader put the
    // pieces back together across datagrams.
    initial.frames =
        wire::QuicFrames()
            .crypto(from, std::span(hello).subspan(from, std::min(part, hello.size() - from)))
            .bytes;
    // Packet numbers must differ within a connection, so each datagram takes its index.
    initial.packetNumber = at;
    // QUIC requires clients to pad datagrams that carry an Initial to at least 1200 bytes.
    initial.paddedTo = 1200;
    datagrams.push_back(initial.packet());
  }
  return datagrams;
}

// GoogleTest builds a new fixture for each test, so no saved configuration, log line or delivery
// count carries over from one test to the next.
class FilterDataProviderTest : public ::testing::Test,
                               protected ProviderUnderHost<RecordingLogSink> {
 protected:
  // A failed ASSERT here returns from this helper only. The test is marked as failed but goes on
  // running.
  void save(std::optional<VendorDictionary> vendor) {
    ASSERT_EQ(ConfigurationFile(directory.path()).write(storedWith(std::move(vendor))),
              std::nullopt);
  }
  void saveState(const VantryState& state) { save(StateRecord::writing(state, std::nullopt)); }
  // `count` is the total since the host was created, not the number of new deliveries. The start
  // accounts for the first, so a test that saves once after starting waits for 2. The wait gives
  // up after 500 sleeps of 5 ms, about 2.5 seconds, and then fails.
  void waitForDeliveries(std::size_t count) {
    for (int wait = 0; wait < 500 && host.deliveries() < count; ++wait)
      std::this_thread::sleep_for(5ms);
    ASSERT_GE(host.deliveries(), count);
  }
  // Plays one flow through the host to its end and returns its trace. at(0) throws if no trace
  // came back, so a lost flow can't pass unnoticed.
  FlowTrace runOne(SourcedFlow flow) {
    ScriptedFlowSource source({std::move(flow)});
    return runFlows(host, source, 1).at(0);
  }
  std::vector<std::string> flowLines() const { return log->messages("flow"); }
};

TEST_F(FilterDataProviderTest, BeforeAnyConfigurationFlowsMeetTheFailClosedState) {
  // The name is taken from the fail-closed blocklist itself, so it is sure to be a blocked one
  // whatever the defaults contain. The allow verdict below therefore comes from the process not
  // being identified, not from the name.
  const std::string defaultName(VantryState::failClosed().blocklist().sorted().front().name());
  auto flow = tcpFlow(defaultName);
  EXPECT_EQ(provider.handleNewFlow(*flow.flow), NewFlowVerdict::allow());  // not GUI: no token
  const auto lines = flowLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "decision flow=" + flow.flow->identifier.uuidString() +
                          " name=" + defaultName +
                          " from=host carrier=tcp verdict=allow locked=true "
                          "agents=false pid=nil webKitCheck=nil origin=nonGUI why=unidentified");
}

TEST_F(FilterDataProviderTest, StartReloadsAtOnceAndAfterEverySave) {
  save(VendorDictionary{});  // set up, but no state record yet
  ASSERT_EQ(host.start(), std::nullopt);
  EXPECT_EQ(host.appliedSettings(), FilterSettings{FilterAction::filterData});
  EXPECT_EQ(log->messages("state"),
            std::vector<std::string>{"state from=absent locked=false agents=false domains=3"});
  EXPECT_EQ(flowLines(),
            std::vector<std::string>{"startFilter: settings applied, defaultAction=filterData"});

  // This good record makes the next step meaningful: the unreadable one after it has a last state
  // to fall back on.
  saveState(stateWith(true, true));
  waitForDeliveries(2);
  // The value has the wrong type, a string where the record is stored as bytes.
  save(VendorDictionary{{"vantry.state", PropertyList("not a record")}});
  waitForDeliveries(3);
  const auto lines = log->messages("state");
  // One line each for the absent and the stored record, then two for the unreadable one: the error
  // and the state kept. The kept state shows agents=true and domains=1, which matches the stored
  // record and not the defaults.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "state from=stored locked=true agents=true domains=1");
  EXPECT_TRUE(lines[2].starts_with("stored state unreadable, keeping the last state read: "));
  EXPECT_EQ(lines[3], "state from=corrupt locked=true agents=true domains=1");
  // The error is the last entry but one, because the line naming the state in force follows it.
  EXPECT_EQ(log->entries()[log->entries().size() - 2].level, LogLevel::error);
}

TEST_F(FilterDataProviderTest, AStateListenerHearsOfEachNewStateOnceItIsEnforced) {
  saveState(stateWith(false, true));
  ASSERT_EQ(host.start(), std::nullopt);
  const auto flow = tcpFlow("www.blocked.example");
  std::mutex mutex;
  std::vector<NewFlowVerdict> heard;  // guarded by mutex
  // The listener asks the provider for a verdict from inside the callback. A drop proves the
  // locked state was already in force when the listener ran, and that the callback can call back
  // into the provider. It is registered after the start, so the first, unlocked state is not
  // heard.
  provider.onStateChange([&] {
    const auto verdict = provider.handleNewFlow(*flow.flow);
    std::lock_guard lock(mutex);
    heard.push_back(verdict);
  });
  saveState(stateWith(true, true));
  waitForDeliveries(2);
  // An empty function removes the listener. Were it still called for the unlocking save below,
  // `heard` would hold a second verdict.
  provider.onStateChange({});
  saveState(stateWith(false, true));
  waitForDeliveries(3);
  // Deliveries may run on another thread, so the vector is read under the same mutex that guards
  // the writes.
  std::lock_guard lock(mutex);
  EXPECT_EQ(heard, std::vector{NewFlowVerdict::drop()});
}

TEST_F(FilterDataProviderTest, CorruptRecordFailsClosedOnlyUntilAStateIsRead) {
  // Builds a record that is well formed apart from its one domain, so the domain check alone makes
  // it unreadable.
  const auto corrupt = [](const char* domain) {
    const std::string record = std::string(R"({"blocksAgents":false,"domains":[")") + domain +
                               R"("],"lockedAt":null,"version":1})";
    return VendorDictionary{{"vantry.state", PropertyList(Bytes(record.begin(), record.end()))}};
  };
  // Nothing has been read yet, so the locked defaults apply. The record's own lockedAt is null,
  // yet the log says locked=true: nothing from a rejected record is used.
  save(corrupt("exa mple.com"));
  ASSERT_EQ(host.start(), std::nullopt);
  EXPECT_EQ(log->messages("state"),
            (std::vector<std::string>{
                "stored state unreadable, enforcing locked defaults: invalid domain 'exa mple.com'",
                "state from=corrupt locked=true agents=false domains=3"}));

  saveState(stateWith(true, true));
  waitForDeliveries(2);
  save(corrupt("bad..example"));
  waitForDeliveries(3);
  const auto lines = log->messages("state");
  // Two lines from the start, one from the good record and two from the second bad one. This time
  // the state kept is the good record's, with domains=1 instead of the defaults' 3.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3],
            "stored state unreadable, keeping the last state read: invalid domain 'bad..example'");
  EXPECT_EQ(lines[4], "state from=corrupt locked=true agents=true domains=1");
  // The user's own site stays blocked, as the state last read says.
  EXPECT_EQ(runOne(tcpFlow("www.blocked.example")).newFlowVerdict, NewFlowVerdict::drop());
}

TEST_F(FilterDataProviderTest, ApplyFailureIsLoggedAndFailsTheStart) {
  save(std::nullopt);
  // Has to be armed before the start, since the settings are applied during it.
  FilterSystemHooks::failNextApply(provider, FilterError{"settings refused"});
  const auto error = host.start();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->localizedDescription, "settings refused");
  // The only flow line is the failure, so a refused apply is never also reported as applied.
  EXPECT_EQ(flowLines(), std::vector<std::string>{"startFilter: apply failed: settings refused"});
  EXPECT_EQ(log->entries().back().level, LogLevel::error);
}

TEST_F(FilterDataProviderTest, LockedAgentsOptionDropsWithoutLookingUpTheProcess) {
  saveState(stateWith(true, true));
  ASSERT_EQ(host.start(), std::nullopt);
  // The token is a real one for this process, so it could be looked up. The pid=nil and
  // origin=skipped logged below therefore show that the lookup was not made: with agents blocked
  // too, the answer is a drop whoever owns the flow.
  auto flow = tcpFlow("www.blocked.example", {}, AuditToken::forProcess(getpid()).bytes());
  const auto trace = runOne(flow);
  EXPECT_EQ(trace.newFlowVerdict, NewFlowVerdict::drop());
  EXPECT_EQ(flowLines().back(),
            "decision flow=" + flow.flow->identifier.uuidString() +
                " name=www.blocked.example from=host carrier=tcp verdict=drop locked=true "
                "agents=true pid=nil webKitCheck=nil origin=skipped");
  // A name that is not blocked leaves the flow to the name in its ClientHello.
  const auto open = runOne(
      tcpFlow("open.example", {wire::ClientHelloBuilder().serverName("open.example").record()}));
  EXPECT_EQ(open.newFlowVerdict,
            NewFlowVerdict::filterData(false, 0, true, ServerNamePeek::initialBytes));
  EXPECT_EQ(open.outcome, FlowTrace::Outcome::allowed);
}

TEST_F(FilterDataProviderTest, DropIfGUIAsksTheProcessAndItsApplication) {
  saveState(stateWith(true, false));
  ASSERT_EQ(host.start(), std::nullopt);
  const auto token = AuditToken::forProcess(getpid()).bytes();
  // Registering the test's own pid makes the process behind the token count as a GUI application.
  // That is what turns the verdict into a drop while agents are let through.
  applications.registerApplication(getpid(), {0, "file:///opt/My%20App.app/", "com.example.myapp"});
  EXPECT_EQ(runOne(tcpFlow("blocked.example", {}, token)).newFlowVerdict, NewFlowVerdict::drop());
  EXPECT_NE(flowLines().back().find(" verdict=drop locked=true agents=false pid=" +
                                    std::to_string(getpid()) + " webKitCheck=nil origin=gui"),
            std::string::npos)
      << flowLines().back();

  applications.unregisterApplication(getpid());
  // An audit token is 32 bytes, so one of 31 can't be read and yields no pid.
  Bytes shortToken(31, 0);
  // The row order matters: the WebKit check after the loop reads the last line but one, which
  // belongs to the first row, the one with a readable token.
  for (const auto& [flowToken, pid] :
       {std::pair{std::optional<Bytes>(token), std::to_string(getpid())},
        std::pair{std::optional<Bytes>(shortToken), std::string("nil")}}) {
    EXPECT_EQ(runOne(tcpFlow("blocked.example", {}, flowToken)).newFlowVerdict,
              NewFlowVerdict::allow());
    EXPECT_NE(flowLines().back().find(" verdict=allow locked=true agents=false pid=" + pid),
              std::string::npos)
        << flowLines().back();
  }
  // The test process is no application: its WebKit check ran and failed.
  EXPECT_NE(flowLines()[flowLines().size() - 2].find(" webKitCheck=-4 "), std::string::npos);
}

TEST_F(FilterDataProviderTest, WatchedFlowLogsOnceAndIsDroppedWhenTheMacLocks) {
  saveState(stateWith(false, true));
  ASSERT_EQ(host.start(), std::nullopt);
  auto flow = tcpFlow("blocked.example");
  // Even unlocked, a flow to a blocked name is not simply allowed: it stays under the filter so
  // that a later lock can still cut it off. The provider is called directly here because the state
  // has to change between two chunks of the same flow.
  EXPECT_EQ(provider.handleNewFlow(*flow.flow), NewFlowVerdict::filterData(false, 0, true, 4096));
  const Bytes chunk(100, 1);
  EXPECT_EQ(provider.handleOutboundData(*flow.flow, 0, chunk),
            DataVerdict::passAndPeek(100, InspectedFlow::watchPeekBytes));
  EXPECT_EQ(provider.handleOutboundData(*flow.flow, 100, chunk),
            DataVerdict::passAndPeek(100, InspectedFlow::watchPeekBytes));
  const auto watchLine = "watch flow=" + flow.flow->identifier.uuidString() +
                         " name=blocked.example from=host carrier=tcp";
  const auto lines = flowLines();
  // Two chunks have gone by at this point, but the flow is announced only once.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), watchLine), 1);

  saveState(stateWith(true, true));
  waitForDeliveries(2);
  // The flow was accepted while unlocked. The new state is applied at its next chunk, without
  // waiting for a new connection.
  EXPECT_EQ(provider.handleOutboundData(*flow.flow, 200, chunk), DataVerdict::drop());
  EXPECT_EQ(provider.handleOutboundData(*flow.flow, 300, chunk), DataVerdict::allow());  // gone
}

TEST_F(FilterDataProviderTest, HostDeliversWatchedChunksWholeUntilCompletion) {
  saveState(stateWith(false, true));
  ASSERT_EQ(host.start(), std::nullopt);
  const auto trace = runOne(tcpFlow("blocked.example", {Bytes(5000, 1), Bytes(10, 2)}));
  // The first look is limited to 4096 bytes, so the 5000-byte write is shown as 4096 and then the
  // remaining 904. The second write follows at offset 5000, which makes 5010 bytes passed in all.
  // Offsets count from the start of the flow, not of the write.
  ASSERT_EQ(trace.outboundCalls.size(), 3u);
  EXPECT_EQ((std::pair{trace.outboundCalls[0].offset, trace.outboundCalls[0].length}),
            (std::pair<std::uint64_t, std::size_t>{0, 4096}));
  EXPECT_EQ((std::pair{trace.outboundCalls[1].offset, trace.outboundCalls[1].length}),
            (std::pair<std::uint64_t, std::size_t>{4096, 904}));
  EXPECT_EQ((std::pair{trace.outboundCalls[2].offset, trace.outboundCalls[2].length}),
            (std::pair<std::uint64_t, std::size_t>{5000, 10}));
  EXPECT_EQ(trace.outboundCompleteVerdict, DataVerdict::allow());
  EXPECT_EQ(trace.outcome, FlowTrace::Outcome::allowed);
  EXPECT_EQ(trace.passedBytes, 5010u);
}

TEST_F(FilterDataProviderTest, HostlessTLSFlowIsPeekedAndAllowedWhenTheHelloIsUnreadable) {
  saveState(stateWith(true, true));
  ASSERT_EQ(host.start(), std::nullopt);
  // A TLS record carrying a hello starts with byte 22, so the first byte already rules TLS out.
  // One look is enough, and the flow is allowed even while locked.
  const auto trace = runOne(tcpFlow(std::nullopt, {Bytes{'G', 'E', 'T', ' ', '/'}}));
  EXPECT_EQ(trace.newFlowVerdict, NewFlowVerdict::filterData(false, 0, true, 4096));
  ASSERT_EQ(trace.outboundCalls.size(), 1u);
  EXPECT_EQ(trace.outboundCalls[0].verdict, DataVerdict::allow());
  EXPECT_EQ(trace.outcome, FlowTrace::Outcome::allowed);
}

TEST_F(FilterDataProviderTest, QuicIsJudgedByTheNameInItsInitials) {
  // The top bit of 0x17 is clear, so the packet has no QUIC long header and can't be an Initial.
  // There is no name to read in it.
  const Bytes notQUIC(1200, 0x17);
  struct Row {
    bool locked;
    bool agents;
    SourcedFlow flow;
    FlowTrace::Outcome outcome;
    std::size_t datagramsShown;
    std::string decision;  // in the last flow line, when there is one
  };
  // Where a row gives both a host and Initials, the two disagree on purpose: the name in the
  // Initials decides. An empty decision means that no flow line is expected at all.
  const Row rows[] = {
      {true, true, quicFlow(std::nullopt, initialsNaming("www.blocked.example")),
       FlowTrace::Outcome::dropped, 1,
       "name=www.blocked.example from=sni carrier=quic verdict=drop"},
      // Every datagram but the last passes while the hello is incomplete.
      {true, true, quicFlow(std::nullopt, initialsNaming("www.blocked.example", 3)),
       FlowTrace::Outcome::dropped, 3,
       "name=www.blocked.example from=sni carrier=quic verdict=drop"},
      {true, true, quicFlow("open.example", initialsNaming("blocked.example")),
       FlowTrace::Outcome::dropped, 1, "name=blocked.example from=sni carrier=quic verdict=drop"},
      {true, true, quicFlow(std::nullopt, initialsNaming("open.example", 2)),
       FlowTrace::Outcome::allowed, 2, ""},
      // An agent, without the agents option: let through, as a blocked TCP flow would be.
      {true, false, quicFlow(std::nullopt, initialsNaming("blocked.example")),
       FlowTrace::Outcome::allowed, 1, "name=blocked.example from=sni carrier=quic verdict=allow"},
      // Unlocked, QUIC to a blocked name is still dropped for GUI apps only.
      {false, true, quicFlow(std::nullopt, initialsNaming("blocked.example")),
       FlowTrace::Outcome::allowed, 1, "name=blocked.example from=sni carrier=quic verdict=allow"},
      // No name to read: host-less QUIC, refused to every process while agents are blocked.
      {true, true, quicFlow("open.example", {notQUIC}), FlowTrace::Outcome::dropped, 1,
       "name=- from=quic verdict=drop"},
      {true, false, quicFlow(std::nullopt, {notQUIC}), FlowTrace::Outcome::allowed, 1,
       "name=- from=quic verdict=allow"},
      {false, true, quicFlow(std::nullopt, {notQUIC}), FlowTrace::Outcome::allowed, 1,
       "name=- from=quic verdict=allow"},
  };
  // No configuration has been saved yet; each row saves its own before its flow runs.
  ASSERT_EQ(host.start(), std::nullopt);
  for (const auto& row : rows) {
    // Counted before the flow runs, so that the checks below can tell a new line from one left by
    // an earlier row.
    const auto lines = flowLines().size();
    saveState(stateWith(row.locked, row.agents));
    // Waits for the state itself instead of a delivery count. Consecutive rows often share a
    // state, and then the loop ends at once.
    for (int wait = 0; wait < 2000 && (provider.state().lock().isLocked() != row.locked ||
                                       provider.state().blocksAgents() != row.agents);
         ++wait) {
      std::this_thread::sleep_for(5ms);
    }
    const auto trace = runOne(row.flow);
    const std::string label = row.decision + (row.locked ? " locked" : " unlocked");
    // The same for all rows, including those with a host: a QUIC flow is never settled when it
    // opens, only from its datagrams.
    EXPECT_EQ(trace.newFlowVerdict,
              NewFlowVerdict::filterData(false, 0, true, InspectedFlow::datagramPeekBytes))
        << label;
    EXPECT_EQ(trace.outcome, row.outcome) << label;
    EXPECT_EQ(trace.outboundCalls.size(), row.datagramsShown) << label;
    if (row.decision.empty()) {
      EXPECT_EQ(flowLines().size(), lines) << label;
    } else {
      ASSERT_GT(flowLines().size(), lines) << label;
      EXPECT_NE(flowLines().back().find(row.decision), std::string::npos) << flowLines().back();
    }
  }
}

TEST_F(FilterDataProviderTest, QuicToAnEncryptedDnsNameIsRefusedWhileLocked) {
  // The name is not on this blocklist, agents are not blocked and the flow has no token, so none
  // of the ordinary reasons for a drop applies. The refusal comes from the encrypted DNS rule
  // alone, as the separate log line shows.
  saveState(stateWith(true, false));
  ASSERT_EQ(host.start(), std::nullopt);
  const auto trace = runOne(quicFlow(std::nullopt, initialsNaming("use-application-dns.net")));
  EXPECT_EQ(trace.outcome, FlowTrace::Outcome::dropped);
  EXPECT_NE(flowLines().back().find("encrypted-dns refused flow=" + trace.identifier.uuidString() +
                                    " reason=dns-over-https name=use-application-dns.net from=sni"),
            std::string::npos)
      << flowLines().back();
}

// Ways of sending a ClientHello for a blocked site that servers accept: every one is read.
TEST_F(FilterDataProviderTest, EveryWayOfCuttingTheHelloIsReadAndDropped) {
  saveState(stateWith(true, true));
  ASSERT_EQ(host.start(), std::nullopt);
  const Bytes hello = wire::ClientHelloBuilder().serverName("www.blocked.example").record();
  const Bytes handshake = wire::handshakeOf(hello);
  // Cuts the stream into writes of the given sizes and adds whatever is left as a final write. The
  // sizes must not add up to more than the stream, or the iterators run past its end.
  const auto pieces = [](const Bytes& stream, std::vector<std::size_t> sizes) {
    std::vector<Bytes> writes;
    std::size_t at = 0;
    for (const auto size : sizes) {
      writes.emplace_back(stream.begin() + at, stream.begin() + at + size);
      at += size;
    }
    writes.emplace_back(stream.begin() + at, stream.end());
    return writes;
  };
  // Cutting this after 15 bytes isolates the first record exactly: a 5-byte header and 10 bytes of
  // handshake.
  const Bytes inTenByteRecords = wire::inRecordsOf(handshake, 10);
  // A handshake record header (type 22) with a length of 0, placed in front of the real record.
  Bytes behindAnEmptyRecord = {22, 3, 1, 0, 0};
  behindAnEmptyRecord.insert(behindAnEmptyRecord.end(), hello.begin(), hello.end());
  // The extension alone is 35,840 bytes. Two full records hold 32,768, so the rest needs a third.
  const Bytes large = wire::inRecordsOf(wire::handshakeOf(wire::ClientHelloBuilder()
                                                              .serverName("www.blocked.example")
                                                              .extension(16, Bytes(35 * 1024, 'a'))
                                                              .record()),
                                        16384);
  struct Row {
    const char* name;
    std::optional<std::string> host;
    std::vector<Bytes> writes;
  };
  const Row rows[] = {
      {"first byte alone", std::nullopt, pieces(hello, {1})},
      {"first five bytes alone", std::nullopt, pieces(hello, {5})},
      {"one byte a write", std::nullopt,
       pieces(hello, std::vector<std::size_t>(hello.size() - 1, 1))},
      {"ten-byte records, the first alone", std::nullopt, pieces(inTenByteRecords, {15})},
      {"behind an empty record", std::nullopt, {behindAnEmptyRecord}},
      {"35 KiB in three records", std::nullopt, {large}},
      {"an allowed host name", "open.example", {hello}},
  };
  for (const auto& row : rows) {
    const auto trace = runOne(tcpFlow(row.host, row.writes));
    EXPECT_EQ(trace.outcome, FlowTrace::Outcome::dropped) << row.name;
    // A drop alone is not enough: no byte of the hello may have been passed on before the name was
    // known.
    EXPECT_EQ(trace.passedBytes, 0u) << row.name;
  }
}

// Like a live source, the host shows a look that asks for more only once all of it is written
// (or no more will come), so a hello written a byte at a time is parsed three times, not once
// per byte.
TEST_F(FilterDataProviderTest, HostShowsALargerLookOnceItIsWhole) {
  saveState(stateWith(true, true));
  ASSERT_EQ(host.start(), std::nullopt);
  const Bytes hello = wire::ClientHelloBuilder().serverName("open.example").record();
  std::vector<Bytes> bytewise;
  for (const auto byte : hello) {
    bytewise.push_back({byte});
  }
  // Each look starts again from the beginning of the hello, so these lengths include the bytes
  // already shown and do not add up to the bytes sent.
  const auto lengths = [](const FlowTrace& trace) {
    std::vector<std::size_t> seen;
    for (const auto& call : trace.outboundCalls) {
      seen.push_back(call.length);
    }
    return seen;
  };
  // The first write gives a look of 1 byte. The next is 9 bytes, a 5-byte record header plus the
  // 4-byte handshake header that states the hello's length. With the length known, the third look
  // is the whole hello.
  EXPECT_EQ(lengths(runOne(tcpFlow(std::nullopt, bytewise))),
            (std::vector<std::size_t>{1, 9, hello.size()}));
  // Cut short and closed: what came is shown once more, then the flow completes.
  bytewise.resize(100);
  // Only the first 100 one-byte writes are left, so the look at the whole hello can never be
  // filled, and the 100 bytes that came are shown in its place.
  const auto cut = runOne(tcpFlow(std::nullopt, bytewise));
  EXPECT_EQ(lengths(cut), (std::vector<std::size_t>{1, 9, 100}));
}

// However a flow source ends a look (the client's end, a time or memory bound), a hello it never
// saw whole serves nothing while locked.
TEST_F(FilterDataProviderTest, AHelloLeftUnfinishedIsRefusedWhileLocked) {
  // Agents are not blocked and the flows below carry no token, so a flow with a readable blocked
  // name would be let through here. An unfinished hello is refused all the same.
  saveState(stateWith(true, false));
  ASSERT_EQ(host.start(), std::nullopt);
  const Bytes hello = wire::ClientHelloBuilder().serverName("open.example").record();
  // Long enough to be recognised as a hello, but short of its end.
  const Bytes unfinished(hello.begin(), hello.begin() + 100);
  for (const auto& name :
       {std::optional<std::string>(), std::optional<std::string>("open.example")}) {
    const auto trace = runOne(tcpFlow(name, {unfinished}));
    // The refusal falls when the flow completes, since until then the rest of the hello could
    // still arrive. A host name that is not blocked does not help.
    EXPECT_EQ(trace.outboundCompleteVerdict, DataVerdict::drop()) << name.value_or("no host");
    EXPECT_NE(flowLines().back().find("hello=unfinished verdict=drop locked=true agents=false"),
              std::string::npos)
        << flowLines().back();
  }
  // A whole hello and a flow that is not TLS are judged by what they carry.
  EXPECT_EQ(runOne(tcpFlow(std::nullopt, {hello})).outcome, FlowTrace::Outcome::allowed);
  EXPECT_EQ(runOne(tcpFlow(std::nullopt, {Bytes{'G', 'E', 'T'}})).outcome,
            FlowTrace::Outcome::allowed);

  saveState(stateWith(false, false));
  for (int wait = 0; wait < 500 && provider.state().lock().isLocked(); ++wait) {
    std::this_thread::sleep_for(5ms);
  }
  // Asserted, because the verdict below means nothing unless the unlocked state has arrived.
  ASSERT_FALSE(provider.state().lock().isLocked());
  // The same bytes as above, now allowed on completion: the refusal depends on the lock.
  const auto trace = runOne(tcpFlow(std::nullopt, {unfinished}));
  EXPECT_EQ(trace.outboundCompleteVerdict, DataVerdict::allow());
}

TEST_F(FilterDataProviderTest, StopEmptiesTheTableAndKeepsTheState) {
  saveState(stateWith(false, false));
  ASSERT_EQ(host.start(), std::nullopt);
  auto flow = tcpFlow("blocked.example");
  // Only the side effect is wanted: a blocked name met while unlocked puts the flow among those
  // being watched.
  provider.handleNewFlow(*flow.flow);
  host.stop(FilterStopReason::userInitiated);
  EXPECT_EQ(flowLines().back(), "stopFilter: reason=1");
  // A flow still in the table would get a pass-and-peek verdict here. A plain allow shows that it
  // has been forgotten.
  EXPECT_EQ(provider.handleOutboundData(*flow.flow, 0, Bytes(10, 1)), DataVerdict::allow());
  // Changes are no longer observed once stopped.
  saveState(stateWith(true, true));
  // A delivery reaches the provider's observers before the host counts it: had the provider
  // still observed, its reload would be logged by now.
  waitForDeliveries(2);
  // The one line comes from the start. The locking save was delivered but not loaded.
  EXPECT_EQ(log->messages("state").size(), 1u);
  EXPECT_EQ(provider.handleInboundData(*flow.flow, 0, Bytes(10, 1)), DataVerdict::allow());
  EXPECT_EQ(provider.handleInboundDataComplete(*flow.flow), DataVerdict::allow());
}

// Records every line, and saves a new state the moment the first reload has logged, while the
// filter is still starting.
class SaveOnFirstStateSink final : public LogSink {
 public:
  // `save` runs inside write(), on whichever thread is logging, so the caller that logged the
  // state waits until it returns.
  explicit SaveOnFirstStateSink(std::function<void()> save) : save_(std::move(save)) {}
  void write(LogLevel level, std::string_view subsystem, std::string_view category,
             std::string_view message) override {
    // Recorded before the save, so that the first state's line comes ahead of those the save
    // brings about.
    recording.write(level, subsystem, category, message);
    // The flag is set before save_ runs, not after. The save can lead to another state line while
    // save_ is still waiting, and that line must not start a second save. Being atomic, the
    // exchange lets one thread through even if two log together.
    if (category == "state" && !saved_.exchange(true)) {
      save_();
    }
  }
  RecordingLogSink recording;

 private:
  std::function<void()> save_;
  std::atomic<bool> saved_ = false;
};

TEST(FilterDataProviderStart, SaveDuringTheFirstReloadIsReloadedToo) {
  TemporaryDirectory directory;
  const ConfigurationFile file(directory.path());
  const auto stored = [](const VantryState& state) {
    return storedWith(StateRecord::writing(state, std::nullopt));
  };
  ASSERT_EQ(file.write(stored(stateWith(false, false))), std::nullopt);
  // The sink has to exist before the host that it watches, so it reaches the host through this
  // pointer. It must be set before start(), because the first state line dereferences it.
  FilterProviderHost* running = nullptr;
  auto sink = std::make_shared<SaveOnFirstStateSink>([&] {
    ASSERT_EQ(file.write(stored(stateWith(true, true))), std::nullopt);
    // Give the change time to arrive before the start goes on.
    for (int wait = 0; wait < 60 && running->deliveries() < 2; ++wait) {
      // At most 60 sleeps of 5 ms, about 0.3 seconds. The wait has to be bounded, since the start
      // can't go on until it ends and the delivery may not come before then.
      std::this_thread::sleep_for(5ms);
    }
  });
  ProcProcessInformation processes;
  FakeRunningApplicationRegistry applications;
  UnsupportedCodeSigning codeSigning;
  FilterDataProvider provider({processes, applications, codeSigning}, sink);
  FilterProviderHost host(provider, directory.path(), sink);
  running = &host;
  ASSERT_EQ(host.start(), std::nullopt);
  // Polls the log and not the delivery count, because the second reload may finish after its
  // delivery is counted or after start() returns.
  for (int wait = 0; wait < 200 && sink->recording.messages("state").size() < 2; ++wait) {
    std::this_thread::sleep_for(5ms);
  }
  // The full list is compared, so the change saved during the start must be neither lost nor
  // loaded twice, and the newer state must come last.
  EXPECT_EQ(sink->recording.messages("state"),
            (std::vector<std::string>{"state from=stored locked=false agents=false domains=1",
                                      "state from=stored locked=true agents=true domains=1"}));
}

}  // namespace
}  // namespace vantry
