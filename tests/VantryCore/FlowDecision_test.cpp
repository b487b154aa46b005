/*
 * Checks how a network flow is judged, from the moment it opens to its last step. A new flow's
 * host, transport, port and the current lock state give a FlowStep: allow, enforce on a subject,
 * or peek at more bytes. The step's continuation, if it has one, is an InspectedFlow that takes
 * the next bytes together with the state of that moment and gives the next step. An enforcement
 * becomes a final outcome only afterwards, when the origin of the process may be asked for. Most
 * tests walk a table of rows, and the last one follows a single flow through the whole chain.
 */
#include "VantryCore/FlowDecision.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "tests/VantryCore/ClientHelloBuilder.hpp"

namespace vantry {

// gtest finds PrintTo through the namespace of its argument, so it has to stand in vantry itself;
// inside the unnamed namespace below it would not be found and failures would show raw bytes. The
// enforcement is printed as its number.
void PrintTo(const FlowStep& step, std::ostream* out) {
  if (const auto* peek = std::get_if<FlowStep::PeekHello>(&step.value)) {
    *out << "peekHello(" << peek->totalBytes << ", "
         << (peek->host ? peek->host->description() : "no host") << ")";
  } else if (const auto* enforce = std::get_if<FlowStep::Enforce>(&step.value)) {
    *out << "enforce(" << static_cast<int>(enforce->enforcement) << ", "
         << enforce->subject.description() << ")";
  } else if (const auto* initial = std::get_if<FlowStep::PeekInitial>(&step.value)) {
    *out << "peekInitial(" << (initial->host ? initial->host->description() : "no host") << ")";
  } else {
    *out << "allow";
  }
}

void PrintTo(const FlowSubject& subject, std::ostream* out) { *out << subject.description(); }

namespace {

// The result of Domain::make is dereferenced without a check, so a test may pass only names that
// make accepts.
Blocklist blocking(std::initializer_list<const char*> names) {
  std::vector<Domain> domains;
  for (const auto* name : names) {
    domains.push_back(*Domain::make(name));
  }
  return Blocklist(std::move(domains));
}

// Blocks example.com unless told otherwise. For a blocked name, blocksAgents chooses between drop
// (true) and dropIfGUI (false).
VantryState locked(bool blocksAgents, Blocklist blocklist = blocking({"example.com"})) {
  return VantryState(Lock::locked(10, std::nullopt), std::move(blocklist), blocksAgents);
}

// Takes no agents option and passes false, because the option changes a verdict only while locked.
VantryState unlocked(Blocklist blocklist = blocking({"example.com"})) {
  return VantryState(Lock::unlocked(std::nullopt), std::move(blocklist), false);
}

FlowStep enforce(Enforcement enforcement, std::string_view name, NameSource source,
                 Carrier carrier) {
  return FlowStep::enforce(enforcement, FlowSubject::named(name, source, carrier));
}

// A ClientHello in one record for the name, its handshake body bodyBytes long.
Bytes clientHello(const std::string& name, std::size_t bodyBytes) {
  // The record is 9 bytes longer than bodyBytes: 5 for the record header and 4 for the handshake
  // header. So 508 gives 517 bytes and 8991 gives 9000, the sizes the tests below expect.
  return wire::ClientHelloBuilder().serverName(name).paddedTo(bodyBytes, 0).record();
}

Bytes fixture(const std::string& name) {
  // A file that cannot be opened gives empty Bytes rather than an error, so the caller has to
  // check for that. Binary mode keeps the bytes from being translated as text.
  std::ifstream in(std::string(VANTRY_TEST_FIXTURES) + "/clienthello/" + name + ".bin",
                   std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(FlowSubject, TextForms) {
  EXPECT_EQ(FlowSubject::hostlessQUIC().description(), "name=- from=quic");
  EXPECT_EQ(FlowSubject::named("a.example", NameSource::serverName, Carrier::quic).description(),
            "name=a.example from=sni carrier=quic");
  EXPECT_EQ(FlowSubject::named("example.org", NameSource::host, Carrier::other).description(),
            "name=example.org from=host carrier=other");
}

TEST(Carrier, RawValuesRoundTrip) {
  for (const auto carrier : {Carrier::tcp, Carrier::quic, Carrier::other}) {
    EXPECT_EQ(carrierFromRawValue(rawValue(carrier)), carrier);
  }
  EXPECT_EQ(rawValue(Carrier::quic), "quic");
  // Parsing is exact: another case or an empty text gives nothing, not a default carrier.
  EXPECT_EQ(carrierFromRawValue("QUIC"), std::nullopt);
  EXPECT_EQ(carrierFromRawValue(""), std::nullopt);
  EXPECT_EQ(rawValue(NameSource::host), "host");
  EXPECT_EQ(rawValue(NameSource::serverName), "sni");
}

TEST(FlowName, KeepsTextsOfEveryLengthWhole) {
  // The lengths lie on both sides of 16 and of 256 and go well past the longest domain name, so a
  // text cut or spoiled at one of those sizes would show, in the name itself or in its copy.
  for (const std::size_t length : {0, 1, 15, 16, 253, 255, 256, 1000}) {
    const std::string text(length, 'a');
    const FlowName name(text);
    EXPECT_EQ(name.text(), text);
    const FlowName copy = name;
    EXPECT_EQ(copy.text(), text);
    EXPECT_EQ(copy, name);
  }
  // Both texts begin with the same character, so equality has to take in the whole text and not
  // just its start.
  EXPECT_NE(FlowName("a"), FlowName(std::string(256, 'a')));
}

TEST(VantryStateEnforcement, FollowsLockAgentsOptionAndCarrier) {
  struct Row {
    VantryState state;
    Carrier carrier;
    std::optional<Enforcement> blocked;
  };
  // The lock counts first. While locked, the agents option alone picks drop or dropIfGUI and the
  // carrier makes no difference. While unlocked the carrier decides: TCP is watched, QUIC is
  // dropped for GUI apps, and anything else is left alone.
  const Row rows[] = {
      {locked(false), Carrier::tcp, Enforcement::dropIfGUI},
      {locked(false), Carrier::quic, Enforcement::dropIfGUI},
      {locked(false), Carrier::other, Enforcement::dropIfGUI},
      {locked(true), Carrier::tcp, Enforcement::drop},
      {locked(true), Carrier::quic, Enforcement::drop},
      {locked(true), Carrier::other, Enforcement::drop},
      {unlocked(), Carrier::tcp, Enforcement::watch},
      {unlocked(), Carrier::quic, Enforcement::dropIfGUI},
      {unlocked(), Carrier::other, std::nullopt},
  };
  for (const auto& row : rows) {
    // Where the name came from must not change the verdict, so each row runs with both sources.
    for (const auto source : {NameSource::host, NameSource::serverName}) {
      const auto rawCarrier = rawValue(row.carrier);
      // A subdomain of a blocked name is blocked too.
      EXPECT_EQ(row.state.enforcement(FlowSubject::named("shop.example.com", source, row.carrier)),
                row.blocked)
          << rawCarrier;
      // The match ignores case and a trailing dot.
      EXPECT_EQ(row.state.enforcement(FlowSubject::named("Example.COM.", source, row.carrier)),
                row.blocked)
          << rawCarrier;
      EXPECT_EQ(row.state.enforcement(FlowSubject::named("example.org", source, row.carrier)),
                std::nullopt)
          << rawCarrier;
      // This name ends in the blocked text but not at a label boundary, so a plain suffix
      // comparison would wrongly catch it.
      EXPECT_EQ(row.state.enforcement(FlowSubject::named("notexample.com", source, row.carrier)),
                std::nullopt)
          << rawCarrier;
    }
    // Refused to every process only where a blocked name would be.
    EXPECT_EQ(row.state.enforcement(FlowSubject::hostlessQUIC()),
              row.state.lock().isLocked() && row.state.blocksAgents() ? Enforcement::drop
                                                                      : Enforcement::dropIfGUI);
  }
  // A QUIC flow without a host is enforced even when the list is empty, as there is no name to
  // clear it.
  EXPECT_EQ(unlocked(Blocklist()).enforcement(FlowSubject::hostlessQUIC()), Enforcement::dropIfGUI);
}

// The origin is handed over as a callback, so that it is looked up only when the verdict hangs on
// it. Only dropIfGUI does: it turns into drop for a GUI origin and allow for any other, while
// watch and drop come out the same for both.
TEST(Outcome, AsksForTheOriginOnlyForDropIfGUIAndThenOnce) {
  const Origin gui = Origin::gui(GUIRule::regularApp(AppBundle("/Applications/Safari.app")));
  const Origin agent = Origin::nonGUI(NonGUIReason::outsideApp("/usr/bin/curl"));
  struct Row {
    Enforcement enforcement;
    // A reference to one of the two origins above, which outlive the table.
    const Origin& origin;
    FlowOutcome expected;
    int calls;
  };
  const Row rows[] = {
      {Enforcement::watch, gui, FlowOutcome::watch, 0},
      {Enforcement::watch, agent, FlowOutcome::watch, 0},
      {Enforcement::drop, gui, FlowOutcome::drop, 0},
      {Enforcement::drop, agent, FlowOutcome::drop, 0},
      {Enforcement::dropIfGUI, gui, FlowOutcome::drop, 1},
      {Enforcement::dropIfGUI, agent, FlowOutcome::allow, 1},
  };
  for (const auto& row : rows) {
    int calls = 0;
    // Counting inside the callback catches both a needless lookup and a repeated one, which the
    // result alone would not reveal.
    const auto result = outcome(row.enforcement, [&] {
      ++calls;
      return row.origin;
    });
    EXPECT_EQ(result, row.expected) << row.origin.description();
    EXPECT_EQ(calls, row.calls) << row.origin.description();
  }
}

TEST(NewFlow, DecidesByPortNameAndTransport) {
  constexpr auto tcp = Transport::tcp;
  constexpr auto udp = Transport::udp;
  constexpr auto other = Transport::other;
  constexpr auto host = NameSource::host;
  const auto shop = "shop.example.com";
  // The size is written out as a number here, while the last test expects
  // ServerNamePeek::initialBytes for the same step, so the two have to agree.
  const auto peek = FlowStep::peekHello(4096);
  const auto peekNamed = [](std::string_view name) {
    return FlowStep::peekHello(4096, FlowSubject::named(name, NameSource::host, Carrier::tcp));
  };
  const auto peekInitial = FlowStep::peekInitial();
  struct Row {
    std::optional<std::string_view> host;
    Transport transport;
    std::optional<std::uint16_t> port;
    VantryState state;
    FlowStep expected;
  };
  // The rows show an order of checks. The DNS ports come first and win even over a blocked name
  // under lock. Then a blocked name is enforced as the state says, on any port, and even when the
  // port is unknown. Only what is left is peeked at, and only on port 443: TCP for a ClientHello,
  // UDP for an Initial. UDP counts as QUIC on port 443 alone, so a blocked name on UDP 8443 passes
  // while unlocked but is enforced while locked.
  const Row rows[] = {
      // DNS gets through whatever the name and the lock.
      {"example.com", tcp, 53, locked(true), FlowStep::allow()},
      {"example.com", udp, 5353, locked(true), FlowStep::allow()},
      {std::nullopt, udp, 53, locked(true), FlowStep::allow()},
      {shop, tcp, 443, locked(false), enforce(Enforcement::dropIfGUI, shop, host, Carrier::tcp)},
      {shop, tcp, 443, locked(true), enforce(Enforcement::drop, shop, host, Carrier::tcp)},
      {shop, tcp, 443, unlocked(), enforce(Enforcement::watch, shop, host, Carrier::tcp)},
      {shop, tcp, std::nullopt, unlocked(), enforce(Enforcement::watch, shop, host, Carrier::tcp)},
      {shop, udp, 443, unlocked(), enforce(Enforcement::dropIfGUI, shop, host, Carrier::quic)},
      {shop, udp, 8443, unlocked(), FlowStep::allow()},
      {shop, udp, 8443, locked(false), enforce(Enforcement::dropIfGUI, shop, host, Carrier::other)},
      {shop, udp, std::nullopt, locked(true),
       enforce(Enforcement::drop, shop, host, Carrier::other)},
      {shop, other, 443, locked(true), enforce(Enforcement::drop, shop, host, Carrier::other)},
      // The subject keeps the name as reported; the match normalises it.
      {"SHOP.Example.com.", tcp, 443, locked(true),
       enforce(Enforcement::drop, "SHOP.Example.com.", host, Carrier::tcp)},
      // A TLS flow whose name is not blocked is still judged by the name it gives the server.
      {"example.org", tcp, 443, locked(true), peekNamed("example.org")},
      {"exa mple.com", tcp, 443, locked(true), peekNamed("exa mple.com")},
      {"", tcp, 443, locked(true), peekNamed("")},
      {"example.org", tcp, 8443, locked(true), FlowStep::allow()},
      {"example.org", udp, 443, locked(true),
       FlowStep::peekInitial(FlowSubject::named("example.org", NameSource::host, Carrier::quic))},
      {std::nullopt, tcp, 443, locked(true), peek},
      {std::nullopt, tcp, 443, unlocked(), peek},
      {std::nullopt, tcp, 443, unlocked(Blocklist()), peek},
      {std::nullopt, udp, 443, locked(true), peekInitial},
      {std::nullopt, udp, 443, unlocked(), peekInitial},
      {std::nullopt, udp, 443, unlocked(Blocklist()), peekInitial},
      {std::nullopt, other, 443, locked(true), FlowStep::allow()},
      {std::nullopt, tcp, 80, locked(true), FlowStep::allow()},
      {std::nullopt, udp, std::nullopt, locked(true), FlowStep::allow()},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(FlowStep::newFlow(row.host, row.transport, row.port, row.state), row.expected)
        << row.host.value_or("(none)") << " port " << row.port.value_or(0);
  }
}

TEST(NewFlow, HostLongerThanAnyDomainIsKeptWholeAndStillMatched) {
  // Leading white space is trimmed by the match, so such a host is blocked.
  const std::string host = std::string(300, ' ') + "example.com";
  // The host is 300 spaces and 11 characters, 311 in all, longer than a domain name may be. It
  // must be neither cut nor rejected before the match trims it.
  const auto step = FlowStep::newFlow(host, Transport::tcp, 443, locked(true));
  EXPECT_EQ(step, enforce(Enforcement::drop, host, NameSource::host, Carrier::tcp));
  const auto& subject = std::get<FlowStep::Enforce>(step.value).subject;
  // The expected step above is built by the same FlowSubject code, so a cut made there would
  // affect both sides alike. Comparing the stored text with the original string rules that out.
  EXPECT_EQ(std::get<FlowSubject::Named>(subject.value).name.text(), host);
}

// Peeks continue as a flow awaiting the hello, with the subject kept and the byte count left
// behind; watch continues as a watched flow. The dropping enforcements have no continuation, even
// though dropIfGUI may end in allow, so such a flow is not looked at again.
TEST(FlowStep, ContinuationDoesNotDependOnTheOutcome) {
  const auto subject = FlowSubject::named("example.com", NameSource::host, Carrier::tcp);
  EXPECT_EQ(FlowStep::peekHello(4096).continuation(), InspectedFlow::awaitingHello());
  EXPECT_EQ(FlowStep::peekHello(9000, subject).continuation(),
            InspectedFlow::awaitingHello(subject));
  EXPECT_EQ(FlowStep::enforce(Enforcement::watch, subject).continuation(),
            InspectedFlow::watching(subject));
  EXPECT_EQ(FlowStep::enforce(Enforcement::dropIfGUI, subject).continuation(), std::nullopt);
  EXPECT_EQ(FlowStep::enforce(Enforcement::drop, subject).continuation(), std::nullopt);
  EXPECT_EQ(FlowStep::allow().continuation(), std::nullopt);
}

TEST(InspectedFlow, Constants) {
  EXPECT_EQ(InspectedFlow::newFlowPeekBytes, 4096);
  EXPECT_EQ(InspectedFlow::watchPeekBytes, 9223372036854775807);
}

TEST(InspectedFlow, AwaitingHelloJudgesTheServerName) {
  const auto hello = clientHello("www.example.com", 508);
  ASSERT_EQ(hello.size(), 517u);
  constexpr auto sni = NameSource::serverName;
  constexpr auto tcp = Carrier::tcp;
  // One const flow serves all the calls below: outbound returns what comes next instead of
  // changing the flow, and the state passed in each time decides the verdict.
  const auto awaiting = InspectedFlow::awaitingHello();
  const auto name = "www.example.com";
  EXPECT_EQ(awaiting.outbound(hello, 0, locked(false)),
            enforce(Enforcement::dropIfGUI, name, sni, tcp));
  EXPECT_EQ(awaiting.outbound(hello, 0, locked(true)), enforce(Enforcement::drop, name, sni, tcp));
  EXPECT_EQ(awaiting.outbound(hello, 0, unlocked()), enforce(Enforcement::watch, name, sni, tcp));
  EXPECT_EQ(awaiting.outbound(hello, 0, locked(true, blocking({"example.org"}))),
            FlowStep::allow());
  // Only the start of the stream holds the ClientHello.
  EXPECT_EQ(awaiting.outbound(hello, 1, locked(true)), FlowStep::allow());
  // Bytes that do not lie in one piece are read as well.
  const std::deque<std::uint8_t> pieces(hello.begin(), hello.end());
  EXPECT_EQ(awaiting.outbound(pieces, 0, locked(true)), enforce(Enforcement::drop, name, sni, tcp));
}

// The first look at a host-less flow holds the whole ClientHello of these clients.
TEST(InspectedFlow, ServerNamesOfRealClientsAreJudged) {
  const std::pair<const char*, std::optional<std::string_view>> captures[] = {
      {"openssl_example_com", "example.com"},
      {"openssl_ffdhe8192_split_records", "split.example.net"},
      {"gnutls_cli_ffdhe8192_key_share", "pq.example.com"},
      {"curl_example_org", "api.example.org"},
      {"python_ssl_many_alpn", "alpn.example.com"},
      {"gnutls_cli_example_org", std::nullopt},  // www.example.org is not blocked
      {"openssl_no_server_name", std::nullopt},
  };
  // Listing api.example.org blocks that host without its parent, so one example.org capture is
  // dropped and the other passes. The names under example.com and example.net are caught through
  // their parents.
  const auto state = locked(true, blocking({"example.com", "example.net", "api.example.org"}));
  const auto flow = FlowStep::newFlow(std::nullopt, Transport::tcp, 443, state).continuation();
  ASSERT_EQ(flow, InspectedFlow::awaitingHello());
  for (const auto& [capture, name] : captures) {
    const Bytes stream = fixture(capture);
    ASSERT_FALSE(stream.empty()) << "missing fixture " << capture;
    // A capture larger than the first look would give outbound more bytes than a real first look
    // holds, and the test would no longer show that one look is enough.
    ASSERT_LE(stream.size(), ServerNamePeek::initialBytes);
    const auto step = flow->outbound(stream, 0, state);
    if (name) {
      EXPECT_EQ(step, enforce(Enforcement::drop, *name, NameSource::serverName, Carrier::tcp))
          << capture;
    } else {
      EXPECT_EQ(step, FlowStep::allow()) << capture;
    }
  }
}

TEST(InspectedFlow, AwaitingHelloLooksUntilTheHelloIsWholeAndLetsTheUnreadablePass) {
  const auto state = locked(true);
  const auto awaiting = InspectedFlow::awaitingHello();
  // Each look asks for what the parse needs next, however small the last one was.
  const auto large = clientHello("example.com", 8991);
  // With one byte in hand the parse asks for the two headers, 5 + 4 = 9 bytes. Once those are in,
  // the handshake length is known and the next look asks for the whole 9000.
  EXPECT_EQ(awaiting.outbound(Bytes(large.begin(), large.begin() + 1), 0, state),
            FlowStep::peekHello(9));
  EXPECT_EQ(awaiting.outbound(Bytes(large.begin(), large.begin() + 100), 0, state),
            FlowStep::peekHello(9000));
  // A hello cut into many small records is followed record by record to its end.
  const Bytes fragmented = wire::inRecordsOf(wire::handshakeOf(large), 10);
  std::size_t looks = 0;
  // Starts the loop with a look of a single byte. After that, each size comes from the step before
  // it.
  FlowStep step = FlowStep::peekHello(1);
  for (; std::holds_alternative<FlowStep::PeekHello>(step.value); ++looks) {
    const auto size = std::get<FlowStep::PeekHello>(step.value).totalBytes;
    // The size is used as an iterator offset below, so it must stay inside the stream. It also
    // shows that the parse does not ask for bytes beyond the end of the hello.
    ASSERT_LE(size, fragmented.size());
    // The same fresh flow is used for every look, so each one is read from its start; the next
    // test passes the progress along instead.
    step = awaiting.outbound(Bytes(fragmented.begin(), fragmented.begin() + size), 0, state);
  }
  EXPECT_EQ(step, enforce(Enforcement::drop, "example.com", NameSource::serverName, Carrier::tcp));
  // The sizes asked for have to grow quickly: a hello in many tiny records must not cost a look
  // for each of them.
  EXPECT_LT(looks, 40u);
  // A handshake beyond what any server accepts is not waited for.
  Bytes huge{22, 3, 1, 0x40, 0x00, 1};
  wire::appendNumber(huge, 131398, 3);
  EXPECT_EQ(awaiting.outbound(huge, 0, state), FlowStep::allow());

  const std::string request = "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n";
  const Bytes notTLS(request.begin(), request.end());
  EXPECT_EQ(awaiting.outbound(notTLS, 0, state), FlowStep::allow());
  // Bytes 3 and 4 are the record length, high byte first. They become 0x4001, or 16385, one more
  // than a record may hold, while the rest of the hello stays well formed.
  Bytes malformed = clientHello("example.com", 508);
  malformed[3] = 0x40;  // a record longer than 16384 bytes
  malformed[4] = 0x01;
  EXPECT_EQ(awaiting.outbound(malformed, 0, state), FlowStep::allow());
}

// Each look reads on from where the flow's last one stopped, as its continuation keeps it, and
// takes the step of a flow that reads the look from its start.
TEST(InspectedFlow, AwaitingHelloCarriesItsReadingFromLookToLook) {
  const auto state = locked(true);
  const Bytes stream = wire::inRecordsOf(wire::handshakeOf(clientHello("example.com", 8991)), 10);
  auto flow = InspectedFlow::awaitingHello();
  FlowStep step = FlowStep::peekHello(1);
  // The condition points peek into step, and assigning step in the body ends what it points to.
  // The look is therefore copied out first, and peek is set anew on each round.
  for (const FlowStep::PeekHello* peek; (peek = std::get_if<FlowStep::PeekHello>(&step.value));) {
    const Bytes look(stream.begin(), stream.begin() + std::min(peek->totalBytes, stream.size()));
    step = flow.outbound(look, 0, state);
    // A new flow that reads the same look from its start serves as the reference: carrying
    // progress may save work but must not change a step.
    ASSERT_EQ(step, InspectedFlow::awaitingHello().outbound(look, 0, state)) << look.size();
    // The final drop has no continuation, so flow keeps the state of the last look that asked for
    // more, which the check after the loop reads.
    if (const auto next = step.continuation()) {
      flow = *next;
    }
  }
  EXPECT_EQ(step, enforce(Enforcement::drop, "example.com", NameSource::serverName, Carrier::tcp));
  // Without this the test would also pass if each look were read from the start, since the steps
  // would be equal anyway.
  EXPECT_GT(std::get<InspectedFlow::AwaitingHello>(flow.value).progress.nextRecord, 0u);
}

TEST(InspectedFlow, AwaitingHelloWithAHostJudgesBothNames) {
  constexpr auto tcp = Carrier::tcp;
  const auto state = locked(true, blocking({"blocked.test"}));
  const auto host = [](std::string_view name) {
    return FlowSubject::named(name, NameSource::host, tcp);
  };
  const Bytes toBlocked = clientHello("blocked.test", 508);
  const Bytes toAllowed = clientHello("allowed.test", 508);
  const Bytes unreadable = wire::bytesOf("GET / HTTP/1.1\r\n\r\n");
  struct Row {
    const char* hostName;
    const Bytes& sent;
    VantryState state;
    FlowStep expected;
  };
  // A blocked server name is enforced as a serverName subject even though the host is allowed. If
  // the server name is allowed or cannot be read, the host is matched again against the current
  // state and enforced under its own source. The flow passes only when neither is blocked.
  const Row rows[] = {
      {"allowed.test", toBlocked, state,
       enforce(Enforcement::drop, "blocked.test", NameSource::serverName, tcp)},
      {"allowed.test", toAllowed, state, FlowStep::allow()},
      {"allowed.test", unreadable, state, FlowStep::allow()},
      // The host was blocked after the flow began: the state of this moment counts.
      {"blocked.test", toAllowed, state,
       FlowStep::enforce(Enforcement::drop, host("blocked.test"))},
      {"blocked.test", unreadable, state,
       FlowStep::enforce(Enforcement::drop, host("blocked.test"))},
      {"allowed.test", toBlocked, unlocked(blocking({"blocked.test"})),
       enforce(Enforcement::watch, "blocked.test", NameSource::serverName, tcp)},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(InspectedFlow::awaitingHello(host(row.hostName)).outbound(row.sent, 0, row.state),
              row.expected)
        << row.hostName;
  }
  // Ten bytes cover both headers, so the step asks for the full 517. The host goes along with it;
  // if it were lost here, the next look could judge the server name only.
  const auto more = InspectedFlow::awaitingHello(host("allowed.test"))
                        .outbound(Bytes(toBlocked.begin(), toBlocked.begin() + 10), 0, state);
  EXPECT_EQ(more, FlowStep::peekHello(toBlocked.size(), host("allowed.test")));
}

TEST(InspectedFlow, AwaitingInitialJudgesTheServerNameOrTreatsTheFlowAsHostless) {
  constexpr auto quic = Carrier::quic;
  const auto blocks = blocking({"blocked.test"});
  const auto host = [](std::string_view name) {
    return FlowSubject::named(name, NameSource::host, quic);
  };
  const auto named = QuicInitialRead::serverName;
  const auto hostless = [](Enforcement enforcement) {
    return FlowStep::enforce(enforcement, FlowSubject::hostlessQUIC());
  };
  struct Row {
    std::optional<std::string_view> hostName;
    QuicInitialRead read;
    VantryState state;
    FlowStep expected;
  };
  // A name that was read is judged first, then the host. The difference from TCP is in what cannot
  // be read: an unreadable stream passes unless its host is blocked, but an unreadable Initial is
  // enforced as hostless QUIC even when the host is allowed. While more is needed the flow goes on
  // peeking and keeps its host.
  const Row rows[] = {
      {std::nullopt, named("www.blocked.test"), locked(true, blocks),
       enforce(Enforcement::drop, "www.blocked.test", NameSource::serverName, quic)},
      {std::nullopt, named("blocked.test"), locked(false, blocks),
       enforce(Enforcement::dropIfGUI, "blocked.test", NameSource::serverName, quic)},
      // QUIC cannot be watched: unlocked, a blocked name is still dropped for GUI apps.
      {std::nullopt, named("blocked.test"), unlocked(blocks),
       enforce(Enforcement::dropIfGUI, "blocked.test", NameSource::serverName, quic)},
      {std::nullopt, named("allowed.test"), locked(true, blocks), FlowStep::allow()},
      {"allowed.test", named("blocked.test"), locked(true, blocks),
       enforce(Enforcement::drop, "blocked.test", NameSource::serverName, quic)},
      {"allowed.test", named("allowed.test"), locked(true, blocks), FlowStep::allow()},
      // Blocked since the flow began.
      {"blocked.test", named("allowed.test"), locked(true, blocks),
       FlowStep::enforce(Enforcement::drop, host("blocked.test"))},
      {"blocked.test", QuicInitialRead::unreadable(), locked(true, blocks),
       FlowStep::enforce(Enforcement::drop, host("blocked.test"))},
      // Nothing to read: host-less, whatever name the system gave.
      {"allowed.test", QuicInitialRead::unreadable(), locked(true, blocks),
       hostless(Enforcement::drop)},
      {std::nullopt, QuicInitialRead::unreadable(), locked(false, blocks),
       hostless(Enforcement::dropIfGUI)},
      {std::nullopt, QuicInitialRead::unreadable(), unlocked(Blocklist()),
       hostless(Enforcement::dropIfGUI)},
      {"allowed.test", QuicInitialRead::needMore(), locked(true, blocks),
       FlowStep::peekInitial(host("allowed.test"))},
      {std::nullopt, QuicInitialRead::needMore(), locked(true, blocks), FlowStep::peekInitial()},
  };
  for (const auto& row : rows) {
    const auto subject = row.hostName ? std::optional(host(*row.hostName)) : std::nullopt;
    // afterInitial takes the result of a read, so these rows need no encrypted packets.
    EXPECT_EQ(InspectedFlow::afterInitial(row.read, subject, row.state), row.expected)
        << row.hostName.value_or("-") << " " << row.read.description();
  }
  // A stream never reaches a flow that awaits Initials; if it did, it would be unreadable.
  EXPECT_EQ(InspectedFlow::awaitingInitial().outbound(Bytes(10, 1), 0, locked(true, blocks)),
            hostless(Enforcement::drop));
  EXPECT_EQ(FlowStep::peekInitial(host("a.test")).continuation(),
            InspectedFlow::awaitingInitial(host("a.test")));
}

TEST(InspectedFlow, AHelloLeftUnfinishedIsRefusedWhileLockedOnly) {
  const auto host = FlowSubject::named("open.example", NameSource::host, Carrier::tcp);
  const auto watched = InspectedFlow::watching(
      FlowSubject::named("example.com", NameSource::serverName, Carrier::tcp));
  struct Row {
    InspectedFlow flow;
    VantryState state;
    bool refused;
  };
  const Row rows[] = {
      // Whatever the agents option and the list say: nothing the hello names can be judged.
      {InspectedFlow::awaitingHello(), locked(true), true},
      {InspectedFlow::awaitingHello(host), locked(false), true},
      {InspectedFlow::awaitingHello(), locked(false, Blocklist()), true},
      // Unlocked nothing is refused; a watched flow is cut by the lock itself.
      {InspectedFlow::awaitingHello(), unlocked(), false},
      {watched, locked(true), false},
      {watched, unlocked(), false},
  };
  for (const auto& row : rows) {
    // The row's index names the failing case. It is a pointer difference into the table, so row
    // has to be a reference and not a copy.
    EXPECT_EQ(row.flow.refusedUnfinished(row.state), row.refused)
        << &row - rows << ": " << row.state.lock().isLocked();
  }
}

TEST(InspectedFlow, WatchingIsJudgedAgainstTheStateOfThisChunk) {
  const auto subject = FlowSubject::named("example.com", NameSource::host, Carrier::tcp);
  const auto watching = InspectedFlow::watching(subject);
  const Bytes chunk{1, 2, 3};
  // The offset is far into the stream and the bytes mean nothing: a watched flow is judged by the
  // subject it carries, matched against the state given with the chunk.
  EXPECT_EQ(watching.outbound(chunk, 5000, unlocked()),
            FlowStep::enforce(Enforcement::watch, subject));
  EXPECT_EQ(watching.outbound(chunk, 5000, locked(false)),
            FlowStep::enforce(Enforcement::dropIfGUI, subject));
  // An empty chunk at offset 0 is judged like any other, so the lock takes hold without new data.
  EXPECT_EQ(watching.outbound(Bytes{}, 0, locked(true)),
            FlowStep::enforce(Enforcement::drop, subject));
  // Once the name is off the list the flow is allowed and, having no continuation, is no longer
  // watched.
  EXPECT_EQ(watching.outbound(chunk, 5000, unlocked(Blocklist())), FlowStep::allow());
  EXPECT_EQ(watching.outbound(chunk, 5000, unlocked(Blocklist())).continuation(), std::nullopt);
}

// A host-less TLS flow read across two looks, watched while unlocked and cut once locked.
TEST(InspectedFlow, FlowIsFollowedFromItsFirstBytesToTheLock) {
  const auto hello = clientHello("media.example.com", 8991);
  auto step = FlowStep::newFlow(std::nullopt, Transport::tcp, 443, unlocked());
  ASSERT_EQ(step, FlowStep::peekHello(ServerNamePeek::initialBytes));
  auto flow = step.continuation();
  ASSERT_TRUE(flow);

  // The first look holds 4096 of the hello's 9000 bytes, enough for its length but not for a
  // verdict.
  step = flow->outbound(Bytes(hello.begin(), hello.begin() + 4096), 0, unlocked());
  ASSERT_EQ(step, FlowStep::peekHello(9000));
  flow = step.continuation();
  ASSERT_EQ(flow, InspectedFlow::awaitingHello());

  // The second look holds the stream from offset 0 again, not just the bytes after the first 4096.
  step = flow->outbound(hello, 0, unlocked());
  const auto subject =
      FlowSubject::named("media.example.com", NameSource::serverName, Carrier::tcp);
  ASSERT_EQ(step, FlowStep::enforce(Enforcement::watch, subject));
  flow = step.continuation();
  ASSERT_EQ(flow, InspectedFlow::watching(subject));

  const Bytes later(1200, 0x17);
  // The lock closed between two chunks. The same subject that was watched now gives dropIfGUI,
  // which ends in a drop because the origin below is a GUI app.
  step = flow->outbound(later, 9000, locked(false));
  EXPECT_EQ(step, FlowStep::enforce(Enforcement::dropIfGUI, subject));
  const Origin browser = Origin::gui(GUIRule::regularApp(AppBundle("/Applications/Browser.app")));
  EXPECT_EQ(outcome(std::get<FlowStep::Enforce>(step.value).enforcement, [&] { return browser; }),
            FlowOutcome::drop);
  EXPECT_EQ(step.continuation(), std::nullopt);
}

}  // namespace
}  // namespace vantry
