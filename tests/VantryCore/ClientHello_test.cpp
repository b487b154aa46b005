/*
 * Checks that reading the server name from a TLS ClientHello gives the same answer however the
 * bytes arrive: whole, cut short, split over records or read on from saved progress. Captured
 * streams and hand-built messages are table rows, each paired with the ClientHelloParse it must
 * equal. A needMoreBytes answer is fed back as the size of the next prefix, so it has to grow and
 * yet stay within the stream. The later tests drive ServerNamePeek, which turns a parse, with or
 * without the ClientHelloProgress carried over from the last look, into the next step: peek more,
 * a server name or unreadable.
 */
#include "VantryCore/ClientHello.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <iterator>
#include <ostream>

#include "tests/VantryCore/ClientHelloBuilder.hpp"

namespace vantry {

// GoogleTest finds this through argument-dependent lookup, so it has to stay in vantry itself;
// inside the unnamed namespace below it would not be found, and failures would lose the readable
// description.
void PrintTo(const ClientHelloParse& parse, std::ostream* out) { *out << parse.description(); }

namespace {

using wire::appendNumber;
using wire::ClientHelloBuilder;
using wire::inRecords;
using wire::inRecordsOf;
using wire::serverNameList;

// A file that cannot be opened yields no bytes rather than an error, so a caller has to notice an
// empty result itself. The stream buffer iterators copy each byte as it is, where formatted
// reading would skip whitespace bytes.
Bytes fixture(const std::string& name) {
  std::ifstream in(std::string(VANTRY_TEST_FIXTURES) + "/clienthello/" + name + ".bin",
                   std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The view borrows from bytes and must not outlive them; a temporary lasts only to the end of the
// full expression. count may be at most bytes.size(), which span::first requires.
std::span<const std::uint8_t> prefix(const Bytes& bytes, std::size_t count) {
  return std::span<const std::uint8_t>(bytes).first(count);
}

// stream holds one ClientHello that ends at its last byte. Every shorter prefix must ask for
// more bytes than it holds and no more than the stream has; supplying them either gives the
// answer of the whole stream or asks for still more.
void expectEveryCutProgresses(const Bytes& stream, const ClientHelloParse& whole) {
  // Starts at 0, the empty look, and stops before the full size, because the whole stream no
  // longer asks for anything. Returning void is needed here: a failing ASSERT leaves the function
  // with a plain return, and the caller then carries on.
  for (std::size_t cut = 0; cut < stream.size(); ++cut) {
    const auto parse = serverName(prefix(stream, cut));
    const auto* need = std::get_if<ClientHelloParse::NeedMoreBytes>(&parse.value);
    ASSERT_NE(need, nullptr) << "cut at " << cut << " gave " << parse.description();
    // totalBytes counts from the start of the stream, not from the cut. A value no greater than
    // the cut would make a reader ask for the same bytes forever.
    ASSERT_GT(need->totalBytes, cut);
    // Also keeps the next prefix within the stream, so this check has to come before it.
    ASSERT_LE(need->totalBytes, stream.size()) << "cut at " << cut;
    const auto next = serverName(prefix(stream, need->totalBytes));
    if (const auto* further = std::get_if<ClientHelloParse::NeedMoreBytes>(&next.value)) {
      // Asking again is allowed, since a further record header may only now have come into view,
      // but each request must exceed the one before.
      ASSERT_GT(further->totalBytes, need->totalBytes) << "cut at " << cut;
    } else {
      ASSERT_EQ(next, whole) << "cut at " << cut << ", then " << need->totalBytes << " bytes";
    }
  }
}

// name does double duty: it is the stem of the fixture file and the name of the generated test, so
// it may hold only letters, digits and underscores and must be unique in the table.
struct Capture {
  const char* name;
  ClientHelloParse expected;
  std::size_t records;  // as the client sent them
};

class CapturedClientHello : public ::testing::TestWithParam<Capture> {};

TEST_P(CapturedClientHello, ReadsWholeCutAndSplitIntoRecords) {
  const auto& capture = GetParam();
  const Bytes stream = fixture(capture.name);
  ASSERT_FALSE(stream.empty()) << "missing fixture " << capture.name;
  const Bytes handshake = wire::handshakeOf(stream);
  // Checks the fixture rather than the parser. Joining the fragments drops one 5-byte header per
  // record, so a capture of four records must be exactly 20 bytes longer than its handshake bytes.
  ASSERT_EQ(stream.size(), handshake.size() + 5 * capture.records);

  EXPECT_EQ(serverName(stream), capture.expected);
  // Needs a stream that ends with the hello, so it is given the stream itself and not the longer
  // copy made below.
  expectEveryCutProgresses(stream, capture.expected);

  // What follows the ClientHello in the stream plays no part.
  Bytes followed = stream;
  // An application data record (type 23) with a single byte of content.
  followed.insert(followed.end(), {23, 3, 3, 0, 1, 0xFF});
  EXPECT_EQ(serverName(followed), capture.expected);

  // The same message split into records as other clients or middleboxes might.
  const std::vector<Bytes> splits = {
      inRecords(handshake, {1}),
      inRecords(handshake, {3}),
      inRecords(handshake, {4}),
      inRecords(handshake, {5, 1, 2}),
      inRecordsOf(handshake, 100),
      inRecordsOf(handshake, 7),
      inRecords(handshake, {handshake.size() / 2}),
      // Empty records, which servers skip, in front of the message and between its pieces.
      inRecords(handshake, {0, 0, 1, 0, 3, 0}),
  };
  for (const auto& split : splits) {
    // Each split moves the record boundaries but not the message, so the expected parse is that of
    // the capture. The sizes 1 and 3 cut through the 4-byte handshake header, and 4 cuts right
    // behind it.
    EXPECT_EQ(serverName(split), capture.expected);
    expectEveryCutProgresses(split, capture.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    RealClients, CapturedClientHello,
    ::testing::Values(
        Capture{"openssl_example_com", ClientHelloParse::serverName("example.com"), 1},
        Capture{"openssl_no_server_name", ClientHelloParse::noServerName(), 1},
        Capture{"openssl_ffdhe8192_split_records",
                ClientHelloParse::serverName("split.example.net"), 4},
        Capture{"gnutls_cli_example_org", ClientHelloParse::serverName("www.example.org"), 1},
        Capture{"gnutls_cli_ffdhe8192_key_share", ClientHelloParse::serverName("pq.example.com"),
                1},
        Capture{"curl_example_org", ClientHelloParse::serverName("api.example.org"), 1},
        Capture{"python_ssl_example_com", ClientHelloParse::serverName("mail.example.com"), 1},
        Capture{"python_ssl_many_alpn", ClientHelloParse::serverName("alpn.example.com"), 1},
        Capture{"node_tls_example_com", ClientHelloParse::serverName("node.example.com"), 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A deque does not keep its bytes in one contiguous block, so this covers input that cannot be
// viewed as a span. After 100 bytes the answer is the total of 517, not the 417 still to come.
TEST(ServerNameInClientHello, ReadsBytesThatAreNotInOnePiece) {
  const Bytes stream = fixture("curl_example_org");
  const std::deque<std::uint8_t> pieces(stream.begin(), stream.end());
  EXPECT_EQ(serverName(pieces), ClientHelloParse::serverName("api.example.org"));
  EXPECT_EQ(serverName(std::deque<std::uint8_t>(stream.begin(), stream.begin() + 100)),
            ClientHelloParse::needMoreBytes(517));
}

// data is the complete input of one parse, and name becomes the test's name, so it must be unique
// within its instantiation.
struct Case {
  const char* name;
  Bytes data;
  ClientHelloParse expected;
};

// Instantiated twice below, once for faults in the record layer and once for faults in the message
// body; both tables run through the same single comparison.
class HandMadeClientHello : public ::testing::TestWithParam<Case> {};

TEST_P(HandMadeClientHello, GivesTheExpectedParse) {
  EXPECT_EQ(serverName(GetParam().data), GetParam().expected);
}

// Both names sit in the list of one extension, unlike the case with two server_name extensions,
// where each list is valid by itself.
Bytes withTwoHostNames() {
  return ClientHelloBuilder()
      .extension(0, serverNameList({{0, "a.example"}, {0, "b.example"}}))
      .record();
}

// A ClientHello for example.com in one record, with one change to the plain one.
template <class Change>
Bytes helloWith(Change change) {
  ClientHelloBuilder hello;
  // The change runs before the server name is added, so any extension it adds comes first.
  // extensionsTail still ends up behind the server name, because body() writes it after all
  // extensions.
  change(hello);
  return hello.serverName("example.com").record();
}

// A record header announcing a handshake message of the given body length, and nothing else.
Bytes handshakeHeaderOnly(std::size_t bodyBytes) {
  // These 9 bytes are all the parser needs to judge the announced length: 131397 is accepted and
  // 131398 refused. As the record holds 16384 bytes at most, the accepted one needs at least one
  // more record header, which gives 9 + 131397 + 5.
  Bytes data = {22, 3, 1, 0x40, 0x00, 1};  // a record of 16384 bytes
  appendNumber(data, bodyBytes, 3);
  return data;
}

// Works on its own copy, so the shared hello stays intact; offset must lie within data. In a
// single record, offset 5 is the handshake type. With a first fragment of 10 bytes the second
// record starts at 15, its content type, and has its major version at 16.
Bytes replaced(Bytes data, std::size_t offset, std::uint8_t byte) {
  data[offset] = byte;
  return data;
}

// Returns a copy that a table row can own, where prefix() only lends a view. For example, 30 bytes
// of a hello whose first fragment is 40 hold 25 message bytes; the other 78 and a second header
// make 30 + 78 + 5 = 113 bytes.
Bytes firstBytes(const Bytes& data, std::size_t count) {
  return Bytes(data.begin(), data.begin() + count);
}

// A ClientHello whose body is 512 bytes, in one record, with the server name last.
Bytes body512() {
  // The second argument reserves room for the server name extension, 4 + 16 = 20 bytes, which is
  // added after the padding. The body without extensions takes 79 bytes, so the padding data is
  // 512 - 79 - 4 - 20 = 409 bytes. The whole record is then 5 + 4 + 512 = 521 bytes.
  return ClientHelloBuilder()
      .paddedTo(512, 4 + serverNameList({{0, "example.com"}}).size())
      .serverName("example.com")
      .record();
}

// 108 bytes: a 5-byte record header, a 4-byte handshake header and a 99-byte body. The tables
// derive offsets and expected sizes from it, so a change to the builder's defaults shows up there.
const Bytes hello = ClientHelloBuilder().serverName("example.com").record();

// Nothing can be answered before the record and handshake headers are there, 5 + 4 = 9 bytes. A
// record too short for the handshake header adds another record header: a 2-byte one gives 5 + 2 +
// 5 + 2 = 14, an empty one 5 + 5 + 4 = 14. A wrong content type, version or handshake type at the
// very start means notTLS; a wrong type or version in a later record, even behind an empty one,
// means malformed.
INSTANTIATE_TEST_SUITE_P(
    Records, HandMadeClientHello,
    ::testing::Values(
        Case{"Empty", {}, ClientHelloParse::needMoreBytes(9)},
        Case{"PlainTextRequest", wire::bytesOf("GET / HTTP/1.1\r\n"), ClientHelloParse::notTLS()},
        Case{"MajorVersionNot3", {22, 2}, ClientHelloParse::notTLS()},
        Case{"ThreeHeaderBytes", {22, 3, 1}, ClientHelloParse::needMoreBytes(9)},
        Case{"RecordHeaderOnly", {22, 3, 1, 2, 0}, ClientHelloParse::needMoreBytes(9)},
        Case{"ShortRecordHeaderOnly", {22, 3, 1, 0, 2}, ClientHelloParse::needMoreBytes(14)},
        Case{"EmptyRecordOnly", {22, 3, 1, 0, 0}, ClientHelloParse::needMoreBytes(14)},
        Case{"EmptyRecordThenNotHandshake", {22, 3, 1, 0, 0, 1}, ClientHelloParse::malformed()},
        Case{"EmptyRecordBeforeTheHello",
             [] {
               Bytes data = {22, 3, 1, 0, 0};
               data.insert(data.end(), hello.begin(), hello.end());
               return data;
             }(),
             ClientHelloParse::serverName("example.com")},
        Case{"RecordAbove16384", {22, 3, 1, 0x40, 0x01, 1}, ClientHelloParse::malformed()},
        Case{"ServerHello", replaced(hello, 5, 2), ClientHelloParse::notTLS()},
        Case{"SecondRecordNotHandshake",
             replaced(inRecords(ClientHelloBuilder().handshake(), {10}), 15, 23),
             ClientHelloParse::malformed()},
        Case{"SecondRecordMajorVersionNot3",
             replaced(inRecords(ClientHelloBuilder().handshake(), {10}), 16, 2),
             ClientHelloParse::malformed()},
        Case{"SecondRecordEmpty", {22, 3, 1, 0, 1, 1, 22, 3, 1, 0, 0},
             ClientHelloParse::needMoreBytes(11 + 5 + 3)},
        Case{"Body512", body512(), ClientHelloParse::serverName("example.com")},
        Case{"Body512Cut", firstBytes(body512(), 100), ClientHelloParse::needMoreBytes(521)},
        // The rest of the message comes in a second record, with its own header.
        Case{"SecondRecordAwaited",
             firstBytes(inRecords(ClientHelloBuilder().serverName("example.com").handshake(),
                                  {40}),
                        30),
             ClientHelloParse::needMoreBytes(30 + (hello.size() - 5 - 25) + 5)},
        Case{"HandshakeAbove131397", handshakeHeaderOnly(131398), ClientHelloParse::malformed()},
        Case{"Handshake131397", handshakeHeaderOnly(131397),
             ClientHelloParse::needMoreBytes(9 + 131397 + 5)},
        Case{"BytesAfterTheMessage",
             [] {
               Bytes data = hello;
               // The start of another record behind a finished message must not turn the answer
               // into a request for more bytes.
               data.insert(data.end(), {22, 3, 1, 0, 0});
               return data;
             }(),
             ClientHelloParse::serverName("example.com")}),
    [](const auto& info) { return std::string(info.param.name); });

// A well-formed hello that names no host gives noServerName, while any broken length gives
// malformed, even when a valid name was read before the fault. The body is therefore checked to
// its end before a name is returned.
INSTANTIATE_TEST_SUITE_P(
    Body, HandMadeClientHello,
    ::testing::Values(
        Case{"ServerName", hello, ClientHelloParse::serverName("example.com")},
        Case{"BodyOf33", inRecords([] {
               // One byte less than the 34 that the legacy version and random take. The announced
               // length matches the bytes present, so the parser cannot just ask for more.
               Bytes message = {1, 0, 0, 33};
               message.resize(4 + 33, 3);
               return message;
             }(), {}),
             ClientHelloParse::malformed()},
        Case{"NoExtensionsBlock", helloWith([](auto& h) { h.hasExtensionsBlock = false; }),
             ClientHelloParse::noServerName()},
        Case{"NoServerNameExtension", ClientHelloBuilder().extension(43, {2, 3, 4}).record(),
             ClientHelloParse::noServerName()},
        Case{"OnlyOtherNameType",
             ClientHelloBuilder().extension(0, serverNameList({{1, "example.com"}})).record(),
             ClientHelloParse::noServerName()},
        Case{"OtherNameTypeFirst",
             ClientHelloBuilder()
                 .extension(0, serverNameList({{7, "x"}, {0, "example.com"}}))
                 .record(),
             ClientHelloParse::serverName("example.com")},
        Case{"ServerNameReturnedUnchanged",
             ClientHelloBuilder().serverName("WWW.Example.COM.").record(),
             ClientHelloParse::serverName("WWW.Example.COM.")},
        Case{"TwoServerNameExtensions",
             ClientHelloBuilder().serverName("a.example").serverName("b.example").record(),
             ClientHelloParse::malformed()},
        Case{"TwoHostNames", withTwoHostNames(), ClientHelloParse::malformed()},
        Case{"HostName255", ClientHelloBuilder().serverName(std::string(255, 'a')).record(),
             ClientHelloParse::serverName(std::string(255, 'a'))},
        Case{"HostName256", ClientHelloBuilder().serverName(std::string(256, 'a')).record(),
             ClientHelloParse::malformed()},
        Case{"EmptyHostName", ClientHelloBuilder().serverName("").record(),
             ClientHelloParse::malformed()},
        Case{"EmptyServerNameList", ClientHelloBuilder().extension(0, {0, 0}).record(),
             ClientHelloParse::malformed()},
        Case{"ServerNameExtensionWithoutList", ClientHelloBuilder().extension(0, {}).record(),
             ClientHelloParse::malformed()},
        Case{"BytesAfterServerNameList",
             [] {
               Bytes data = serverNameList({{0, "example.com"}});
               // The extension's length is computed from data and so includes this byte, 17 in
               // all, while the list inside still announces 14 after its own 2 length bytes. Only
               // that mismatch is wrong.
               data.push_back(0);
               return ClientHelloBuilder().extension(0, data).record();
             }(),
             ClientHelloParse::malformed()},
        Case{"TruncatedNameEntry", ClientHelloBuilder().extension(0, {0, 2, 0, 0}).record(),
             ClientHelloParse::malformed()},
        Case{"NameLongerThanList", ClientHelloBuilder().extension(0, {0, 4, 0, 0, 9, 'a'}).record(),
             ClientHelloParse::malformed()},
        Case{"BrokenExtensionAfterServerName",
             helloWith([](auto& h) { h.extensionsTail = {0, 43, 0}; }),
             ClientHelloParse::malformed()},
        Case{"ExtensionLongerThanBlock",
             helloWith([](auto& h) { h.extensionsTail = {0, 43, 0, 9, 1}; }),
             ClientHelloParse::malformed()},
        Case{"BytesAfterExtensions", helloWith([](auto& h) { h.afterExtensions = {0}; }),
             ClientHelloParse::malformed()},
        Case{"SessionID32", helloWith([](auto& h) { h.sessionID = Bytes(32, 1); }),
             ClientHelloParse::serverName("example.com")},
        Case{"SessionID33", helloWith([](auto& h) { h.sessionID = Bytes(33, 1); }),
             ClientHelloParse::malformed()},
        Case{"EmptySessionID", helloWith([](auto& h) { h.sessionID.clear(); }),
             ClientHelloParse::serverName("example.com")},
        Case{"OddCipherSuites", helloWith([](auto& h) { h.cipherSuites = {0x13, 0x01, 0x13}; }),
             ClientHelloParse::malformed()},
        Case{"NoCipherSuites", helloWith([](auto& h) { h.cipherSuites.clear(); }),
             ClientHelloParse::malformed()},
        Case{"NoCompressionMethods", helloWith([](auto& h) { h.compressionMethods.clear(); }),
             ClientHelloParse::malformed()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServerNameInClientHello, RefusesEveryHostNameByteOutsidePrintableASCII) {
  // Names of every length around the eight-byte steps, with one byte replaced at each position.
  for (const std::size_t length : {1, 7, 8, 9, 15, 16, 17, 24, 63}) {
    const std::string name(length, 'a');
    for (std::size_t at = 0; at < length; ++at) {
      // The two ends of the accepted range, '!' and '~'.
      for (const char inside : {'\x21', '\x7E'}) {
        std::string accepted = name;
        accepted[at] = inside;
        EXPECT_EQ(serverName(ClientHelloBuilder().serverName(accepted).record()),
                  ClientHelloParse::serverName(accepted));
      }
      // Space and DEL lie just outside the range on either side. The last two have the high bit
      // set and are negative where char is signed, hence the cast to an unsigned byte in the
      // message.
      for (const char outside : {'\x00', '\x20', '\x7F', '\x80', '\xFF'}) {
        std::string refused = name;
        refused[at] = outside;
        EXPECT_EQ(serverName(ClientHelloBuilder().serverName(refused).record()),
                  ClientHelloParse::malformed())
            << "length " << length << ", byte " << int(static_cast<std::uint8_t>(outside)) << " at "
            << at;
      }
    }
  }
}

TEST(ServerNamePeek, TheLargestLookHoldsTheLargestHelloInOneByteRecords) {
  const Bytes handshake = wire::largestHandshake("large.example");
  // Confirms that the builder really reaches the limit: 34 + 33 + 65536 + 256 + 65537 = 131396
  // bytes of body, plus the 4-byte handshake header.
  ASSERT_EQ(handshake.size(), 4u + 131396u);
  // The largest fragment a record may carry and the smallest that is not empty. One-byte records
  // cost 6 stream bytes per message byte, 131400 * 6 = 788400, which maxBytes has to cover.
  for (const std::size_t fragmentBytes : {std::size_t{16384}, std::size_t{1}}) {
    const Bytes stream = inRecordsOf(handshake, fragmentBytes);
    EXPECT_LE(stream.size(), ServerNamePeek::maxBytes);
    EXPECT_EQ(serverName(stream), ClientHelloParse::serverName("large.example"));
    // Behind the most empty records a server takes in front of it, too.
    Bytes behindEmpty;
    for (std::size_t record = 0; record < ServerNamePeek::emptyRecordsAccepted; ++record) {
      behindEmpty.insert(behindEmpty.end(), {0x16, 0x03, 0x01, 0x00, 0x00});
    }
    behindEmpty.insert(behindEmpty.end(), stream.begin(), stream.end());
    EXPECT_LE(behindEmpty.size(), ServerNamePeek::maxBytes);
    EXPECT_EQ(serverName(behindEmpty), ClientHelloParse::serverName("large.example"));
    const auto cut = serverName(prefix(stream, stream.size() / 2));
    const auto* need = std::get_if<ClientHelloParse::NeedMoreBytes>(&cut.value);
    ASSERT_NE(need, nullptr);
    // Without a progress argument the step passes on the total of the parse unchanged.
    EXPECT_EQ(ServerNamePeek::nextStep(cut), ServerNamePeek::Step::peekMore(need->totalBytes));
  }
}

// Looks as a flow source shows them, from the first byte on, each as large as the last step
// asked: read on from the progress the last one left, each gives the answer of reading it from
// the start, and none asks for more than the whole hello.
TEST(ServerNamePeek, LooksReadOnFromTheLastProgressAndNeverAskBeyondTheHello) {
  const Bytes largest = wire::largestHandshake("large.example");
  // Padded so that the 4-byte header and the 16380-byte body come to 16384, exactly one full
  // record. Cut into 4-byte fragments it becomes 4096 records, 36864 bytes of stream.
  const Bytes of16KB =
      ClientHelloBuilder().serverName("example.com").paddedTo(16380, 0).handshake();
  Bytes behindEmptyRecords;
  for (int record = 0; record < 100; ++record) {
    behindEmptyRecords.insert(behindEmptyRecords.end(), {22, 3, 1, 0, 0});
  }
  behindEmptyRecords.insert(behindEmptyRecords.end(), hello.begin(), hello.end());
  struct Row {
    const char* name;
    Bytes stream;
    ClientHelloParse expected;
  };
  const Row rows[] = {
      {"LargestInOneByteRecords", inRecordsOf(largest, 1),
       ClientHelloParse::serverName("large.example")},
      {"LargestInFullRecords", inRecordsOf(largest, 16384),
       ClientHelloParse::serverName("large.example")},
      {"16KBInFourByteRecords", inRecordsOf(of16KB, 4),
       ClientHelloParse::serverName("example.com")},
      {"16KBInUnevenRecords", inRecords(of16KB, {1, 3, 0, 16383, 0, 2}),
       ClientHelloParse::serverName("example.com")},
      {"BehindEmptyRecords", behindEmptyRecords, ClientHelloParse::serverName("example.com")},
  };
  for (const auto& row : rows) {
    // Belongs to one stream only, so each row starts with a fresh one. The parse below updates it,
    // and the next round reads on from there.
    ClientHelloProgress progress;
    std::size_t look = 1;
    for (;;) {
      const auto parse = serverName(prefix(row.stream, look), progress);
      // The same look without progress is the reference: saved progress may spare work but must
      // not change the answer.
      ASSERT_EQ(parse, serverName(prefix(row.stream, look))) << row.name << " at " << look;
      const auto step = ServerNamePeek::nextStep(parse, progress);
      const auto* more = std::get_if<ServerNamePeek::Step::PeekMore>(&step.value);
      // Any step other than a request for more ends the looking, so the parse must now be the
      // final one.
      if (!more) {
        EXPECT_EQ(parse, row.expected) << row.name;
        break;
      }
      // Strict growth makes the loop end, and the bound after it keeps the next prefix inside the
      // stream.
      ASSERT_GT(more->totalBytes, look) << row.name;
      ASSERT_LE(more->totalBytes, row.stream.size()) << row.name << " at " << look;
      look = more->totalBytes;
    }
  }
  // A shorter look than the progress stands at is not the stream read before: read from its start.
  ClientHelloProgress progress;
  const Bytes stream = inRecordsOf(of16KB, 4);
  ASSERT_TRUE(std::holds_alternative<ClientHelloParse::NeedMoreBytes>(
      serverName(prefix(stream, 5000), progress).value));
  // Makes sure that the 100-byte look below really is shorter than the point reached; otherwise
  // the restart would go untested.
  ASSERT_GT(progress.nextRecord, 100u);
  EXPECT_EQ(serverName(prefix(hello, 100), progress), serverName(prefix(hello, 100)));
}

TEST(ServerNamePeek, AsksAtOnceForEveryRecordTheRestOfTheMessageTakes) {
  // The header of the largest message in 1-byte records: the rest takes at least its bytes and a
  // record header for each 16384 of them.
  Bytes header = {1};
  // The message header alone, 4 bytes in records of 6 bytes each, hence the 24 bytes of stream.
  appendNumber(header, 131397, 3);
  const Bytes stream = inRecordsOf(header, 1);
  ASSERT_EQ(stream.size(), 24u);
  ClientHelloProgress progress;
  const auto parse = serverName(stream, progress);
  // The parse counts just one further record header, the least that must follow at this point.
  EXPECT_EQ(parse, ClientHelloParse::needMoreBytes(24 + 5 + 131397));
  // 131397 bytes fill eight records of 16384, 131072 bytes, and leave 325 for a ninth, so nine
  // headers are still to come. The step uses this larger figure, which saves a round of peeking.
  EXPECT_EQ(progress.leastStreamBytes(), 24u + 131397 + 9 * 5);
  EXPECT_EQ(ServerNamePeek::nextStep(parse, progress),
            ServerNamePeek::Step::peekMore(24 + 131397 + 9 * 5));
  // A hello in one record leaves nothing to carry, and asks for the record's end.
  ClientHelloProgress oneRecord;
  EXPECT_EQ(serverName(prefix(body512(), 100), oneRecord), ClientHelloParse::needMoreBytes(521));
  EXPECT_EQ(oneRecord, ClientHelloProgress{});
}

TEST(ServerNamePeek, AsksForMoreUpToTheLargestLook) {
  using Step = ServerNamePeek::Step;
  EXPECT_EQ(ServerNamePeek::initialBytes, 4096u);
  const std::size_t most = ServerNamePeek::maxBytes;
  struct Row {
    ClientHelloParse parse;
    Step expected;
  };
  // The limit is inclusive: a request for exactly maxBytes is still made, and one byte more gives
  // up. A hello without a server name ends as unreadable too, just like malformed input or input
  // that is not TLS.
  const Row rows[] = {
      {ClientHelloParse::needMoreBytes(9), Step::peekMore(9)},
      {ClientHelloParse::needMoreBytes(36000), Step::peekMore(36000)},
      {ClientHelloParse::needMoreBytes(most), Step::peekMore(most)},
      {ClientHelloParse::needMoreBytes(most + 1), Step::unreadable()},
      {ClientHelloParse::serverName("example.com"), Step::serverName("example.com")},
      {ClientHelloParse::noServerName(), Step::unreadable()},
      {ClientHelloParse::notTLS(), Step::unreadable()},
      {ClientHelloParse::malformed(), Step::unreadable()},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ServerNamePeek::nextStep(row.parse), row.expected) << row.parse.description();
  }
}

// Pins the exact texts, which PrintTo and the messages of the checks above show when a comparison
// fails.
TEST(ClientHelloParse, DescribesEachCase) {
  EXPECT_EQ(ClientHelloParse::serverName("example.com").description(), "serverName(example.com)");
  EXPECT_EQ(ClientHelloParse::needMoreBytes(521).description(), "needMoreBytes(521)");
  EXPECT_EQ(ClientHelloParse::noServerName().description(), "noServerName");
  EXPECT_EQ(ClientHelloParse::notTLS().description(), "notTLS");
  EXPECT_EQ(ClientHelloParse::malformed().description(), "malformed");
}

}  // namespace
}  // namespace vantry
