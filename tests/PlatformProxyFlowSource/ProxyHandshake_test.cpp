/*
 * Checks how a client's opening bytes become a connect target or a refusal, in SOCKS5 and in HTTP
 * CONNECT. The request parsers are first tested alone: they tell a whole request, with the number
 * of bytes it used, from an unfinished one and from one to refuse with a given code. Then the
 * handshake, which takes bytes in pieces of any size, is fed whole openings to see that it picks
 * the protocol, sends the right replies and keeps bytes that follow the request for the tunnel.
 * Replies are compared byte for byte, since clients read them off the wire.
 */
#include "Platform/ProxyFlowSource/ProxyHandshake.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "Platform/ProxyFlowSource/HttpConnectRequest.hpp"
#include "Platform/ProxyFlowSource/Socks5Request.hpp"

namespace vantry {
namespace {

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Version 5, one method offered, and that method is 0: no authentication.
const Bytes greeting{0x05, 0x01, 0x00};

Bytes socksConnectToName(std::string_view name, std::uint16_t port) {
  Bytes request{0x05, 0x01, 0x00, 0x03, static_cast<std::uint8_t>(name.size())};
  request.insert(request.end(), name.begin(), name.end());
  request.push_back(static_cast<std::uint8_t>(port >> 8));
  request.push_back(static_cast<std::uint8_t>(port));
  return request;
}

struct SocksRequestCase {
  std::string label;
  Bytes request;
  Socks5RequestParse expected;
};

class Socks5RequestTest : public testing::TestWithParam<SocksRequestCase> {};

TEST_P(Socks5RequestTest, ParsesWholeAndNeedsMoreOnEveryPrefix) {
  const auto& row = GetParam();
  EXPECT_EQ(parseSocks5Request(row.request), row.expected);
  // Only accepted requests are cut short. A refusal can be certain before the request is whole, as
  // in the "version 4" row, so its prefixes need not ask for more.
  if (std::holds_alternative<Socks5RequestParse::Connect>(row.expected.value)) {
    // Runs from the empty input up to one byte short of the whole request, so a parser that reads
    // a length or port before it has arrived is caught.
    for (std::size_t size = 0; size < row.request.size(); ++size) {
      const auto prefix = std::span<const std::uint8_t>(row.request).first(size);
      EXPECT_TRUE(std::holds_alternative<Socks5RequestParse::NeedMoreBytes>(
          parseSocks5Request(prefix).value))
          << size;
    }
  }
}

// `consumed` is the length of the request alone; bytes after it belong to the tunnel, so a wrong
// count would lose or repeat the client's data.
Socks5RequestParse connect(ConnectTarget::Kind kind, std::string host, std::uint16_t port,
                           std::size_t consumed) {
  return {Socks5RequestParse::Connect{ConnectTarget{kind, std::move(host), port}, consumed}};
}

Socks5RequestParse refusedWith(Socks5Reply reply) { return {Socks5RequestParse::Refused{reply}}; }

INSTANTIATE_TEST_SUITE_P(
    Rows, Socks5RequestTest,
    testing::Values(
        SocksRequestCase{"ipv4",
                         {0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0x01, 0xbb},
                         connect(ConnectTarget::Kind::ipv4, "127.0.0.1", 443, 10)},
        SocksRequestCase{
            "ipv6",
            {0x05, 0x01, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x50},
            connect(ConnectTarget::Kind::ipv6, "::1", 80, 22)},
        SocksRequestCase{"name", socksConnectToName("Example.COM", 8443),
                         connect(ConnectTarget::Kind::name, "Example.COM", 8443, 18)},
        // A client that sends an address as a name has named no host.
        SocksRequestCase{"address as name", socksConnectToName("10.1.2.3", 443),
                         connect(ConnectTarget::Kind::ipv4, "10.1.2.3", 443, 15)},
        SocksRequestCase{"bind",
                         {0x05, 0x02, 0x00, 0x01, 127, 0, 0, 1, 0, 80},
                         refusedWith(Socks5Reply::commandNotSupported)},
        SocksRequestCase{"udp associate",
                         {0x05, 0x03, 0x00, 0x01, 127, 0, 0, 1, 0, 80},
                         refusedWith(Socks5Reply::commandNotSupported)},
        SocksRequestCase{"unknown address type",
                         {0x05, 0x01, 0x00, 0x02, 1, 2},
                         refusedWith(Socks5Reply::addressTypeNotSupported)},
        SocksRequestCase{
            "version 4", {0x04, 0x01, 0x00, 0x01}, refusedWith(Socks5Reply::generalFailure)},
        SocksRequestCase{"empty name",
                         {0x05, 0x01, 0x00, 0x03, 0x00, 0x01, 0xbb},
                         refusedWith(Socks5Reply::generalFailure)},
        // A NUL would cut the name for the resolver: the host judged would not be the host
        // connected to.
        SocksRequestCase{"name with NUL",
                         socksConnectToName(std::string_view("evil.test\0.ok", 13), 443),
                         refusedWith(Socks5Reply::generalFailure)},
        SocksRequestCase{"name with space", socksConnectToName("a b", 443),
                         refusedWith(Socks5Reply::generalFailure)}),
    [](const auto& info) {
      // GoogleTest takes only letters, digits and underscores in these names, so "address as name"
      // becomes "address_as_name". The names must also stay unique, so two labels may not differ
      // in punctuation alone.
      std::string name = info.param.label;
      for (auto& c : name) {
        // The cast matters because std::isalnum is undefined for negative values, which a plain
        // char can have.
        if (!std::isalnum(static_cast<unsigned char>(c))) {
          c = '_';
        }
      }
      return name;
    });

TEST(Socks5Greeting, AcceptsOnlyTheNoAuthenticationMethod) {
  using Parse = Socks5GreetingParse;
  // Two methods are offered and the acceptable one comes second, so the whole list has to be
  // searched. The length is 2 + 2 = 4.
  EXPECT_EQ(parseSocks5Greeting(Bytes{0x05, 0x02, 0x02, 0x00}), (Parse{Parse::Complete{4, true}}));
  // A greeting without an acceptable method is still complete, not malformed: the client is owed
  // the 0xff answer checked below.
  EXPECT_EQ(parseSocks5Greeting(Bytes{0x05, 0x01, 0x02}), (Parse{Parse::Complete{3, false}}));
  // Method 0 is already there, but the greeting announces two methods and one is missing.
  // Accepting now would leave the last byte to be read as the start of the request.
  EXPECT_EQ(parseSocks5Greeting(Bytes{0x05, 0x02, 0x00}), (Parse{Parse::NeedMoreBytes{}}));
  // A greeting that offers no methods at all can never be agreed on, so it is malformed rather
  // than unfinished.
  EXPECT_EQ(parseSocks5Greeting(Bytes{0x05, 0x00}), (Parse{Parse::Malformed{}}));
  EXPECT_EQ(parseSocks5Greeting(Bytes{0x04, 0x01, 0x00}), (Parse{Parse::Malformed{}}));
  EXPECT_EQ(socks5MethodSelection(true), (Bytes{0x05, 0x00}));
  EXPECT_EQ(socks5MethodSelection(false), (Bytes{0x05, 0xff}));
}

TEST(Socks5Reply, NamesTheBoundAddress) {
  // Without an address the reply still carries an IPv4 field and a port, filled with zeros,
  // because the client expects a whole reply even for a refusal.
  EXPECT_EQ(socks5Reply(Socks5Reply::connectionNotAllowedByRuleset),
            (Bytes{0x05, 0x02, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
  const Bytes v4{127, 0, 0, 1};
  // The size of the address selects the type byte: 4 bytes give type 1 and 16 bytes give type 4.
  // The port goes out high byte first, 0x1234 as 0x12, 0x34.
  EXPECT_EQ(socks5Reply(Socks5Reply::succeeded, v4, 0x1234),
            (Bytes{0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0x12, 0x34}));
  const Bytes v6(16, 0xab);
  const auto reply = socks5Reply(Socks5Reply::succeeded, v6, 1);
  // Four fixed bytes, 16 of address and 2 of port.
  ASSERT_EQ(reply.size(), 22u);
  EXPECT_EQ(reply[3], 0x04);
}

struct HttpCase {
  std::string head;
  HttpConnectParse expected;
};

TEST(HttpConnect, ParsesAuthorityFormAndRefusesTheRest) {
  using Parse = HttpConnectParse;
  const auto connectTo = [](ConnectTarget::Kind kind, std::string host, std::uint16_t port,
                            std::size_t consumed) {
    return Parse{Parse::Connect{ConnectTarget{kind, std::move(host), port}, consumed}};
  };
  const auto refused = [](HttpConnectStatus status) { return Parse{Parse::Refused{status}}; };
  const std::string curlHead =
      "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nUser-Agent: curl/7.88.1\r\n"
      "Proxy-Connection: Keep-Alive\r\n\r\n";
  const HttpCase rows[] = {
      {curlHead, connectTo(ConnectTarget::Kind::name, "example.com", 443, curlHead.size())},
      {"CONNECT [::1]:8443 HTTP/1.1\r\n\r\n",
       connectTo(ConnectTarget::Kind::ipv6, "::1", 8443, 31)},
      {"CONNECT 127.0.0.1:80 HTTP/1.0\n\n",
       connectTo(ConnectTarget::Kind::ipv4, "127.0.0.1", 80, 31)},
      {"GET http://example.com/ HTTP/1.1\r\n\r\n", refused(HttpConnectStatus::methodNotAllowed)},
      {"CONNECT example.com HTTP/1.1\r\n\r\n", refused(HttpConnectStatus::badRequest)},
      {"CONNECT example.com:0 HTTP/1.1\r\n\r\n", refused(HttpConnectStatus::badRequest)},
      {"CONNECT example.com:65536 HTTP/1.1\r\n\r\n", refused(HttpConnectStatus::badRequest)},
      {"CONNECT ::1:443 HTTP/1.1\r\n\r\n", refused(HttpConnectStatus::badRequest)},
      {"CONNECT [example.com]:443 HTTP/1.1\r\n\r\n", refused(HttpConnectStatus::badRequest)},
      {"CONNECT example.com:443 HTTP/2\r\n\r\n", refused(HttpConnectStatus::badRequest)},
      {"CONNECT  example.com:443 HTTP/1.1\r\n\r\n", refused(HttpConnectStatus::badRequest)},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(parseHttpConnect(bytes(row.head)), row.expected) << row.head;
  }
  // The request line alone would name the target, but the head has no blank line yet. Connecting
  // now would let the remaining header lines pass for tunnel data.
  EXPECT_EQ(parseHttpConnect(bytes("CONNECT example.com:443 HTTP/1.1\r\nHost: x\r\n")),
            Parse{Parse::NeedMoreBytes{}});
  // This head never ends. It must be refused for its size instead of asking for more bytes, or a
  // client could make the proxy buffer without limit.
  const std::string huge = "CONNECT a:1 HTTP/1.1\r\nX: " + std::string(9000, 'x');
  EXPECT_EQ(parseHttpConnect(bytes(huge)), refused(HttpConnectStatus::requestHeaderFieldsTooLarge));
}

TEST(HttpConnect, ResponsesSayWhetherTheConnectionStays) {
  const auto text = [](HttpConnectStatus status) {
    const auto head = httpConnectResponse(status);
    return std::string(head.begin(), head.end());
  };
  // The success response has no Content-Length or Connection line, since what follows its blank
  // line is tunnel data. The refusals state an empty body and the close.
  EXPECT_EQ(text(HttpConnectStatus::connectionEstablished),
            "HTTP/1.1 200 Connection established\r\n\r\n");
  EXPECT_EQ(text(HttpConnectStatus::forbidden),
            "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(text(HttpConnectStatus::methodNotAllowed),
            "HTTP/1.1 405 Method Not Allowed\r\nAllow: CONNECT\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
}

// Feeds a whole client opening one byte at a time and in one piece; both must end alike.
struct Fed {
  ProxyHandshake handshake;
  Bytes replies;
  // Starting at needMoreBytes is what lets the loop in feed begin.
  ProxyHandshake::Step::State state = ProxyHandshake::Step::State::needMoreBytes;
};

// Hands over pieces until the handshake reaches a decision and collects the replies of all steps.
// Input after the deciding piece is never handed over, which is why the early data differs with
// the piece size.
Fed feed(const Bytes& input, std::size_t pieceSize) {
  Fed fed;
  for (std::size_t at = 0;
       at < input.size() && fed.state == ProxyHandshake::Step::State::needMoreBytes;
       at += pieceSize) {
    const auto piece =
        std::span<const std::uint8_t>(input).subspan(at, std::min(pieceSize, input.size() - at));
    auto step = fed.handshake.receive(piece);
    fed.replies.insert(fed.replies.end(), step.reply.begin(), step.reply.end());
    fed.state = step.state;
  }
  return fed;
}

TEST(ProxyHandshake, TellsTheProtocolsApartAndKeepsEarlyData) {
  using State = ProxyHandshake::Step::State;
  const Bytes tlsStart{0x16, 0x03, 0x01};
  // The client sends its request without waiting for the method selection, so one piece holds 3
  // bytes of greeting, 18 of request and 3 of early data.
  const Bytes socks = concat(concat(greeting, socksConnectToName("example.com", 443)), tlsStart);
  const Bytes http = concat(bytes("CONNECT example.com:443 HTTP/1.1\r\n\r\n"), tlsStart);
  // 1000 is larger than either input, so it means a single piece.
  for (const std::size_t pieceSize : {std::size_t{1}, std::size_t{1000}}) {
    auto overSocks = feed(socks, pieceSize);
    ASSERT_EQ(overSocks.state, State::connect);
    EXPECT_EQ(overSocks.handshake.protocol(), ProxyHandshake::Protocol::socks5);
    EXPECT_EQ(overSocks.handshake.target(),
              (ConnectTarget{ConnectTarget::Kind::name, "example.com", 443}));
    // The handshake answers only the greeting by itself. The reply to the request has to wait
    // until the connection is judged and made, and comes from refusalReply or successReply.
    EXPECT_EQ(overSocks.replies, socks5MethodSelection(true));
    // One byte at a time, the client's data arrives only after the request completed.
    EXPECT_EQ(overSocks.handshake.takeEarlyData(), pieceSize == 1 ? Bytes{} : tlsStart);
    // One refusal reason is put into the words of the protocol that the client speaks: a reply
    // code here, a 403 for HTTP below.
    EXPECT_EQ(overSocks.handshake.refusalReply(ConnectRefusal::notAllowed),
              socks5Reply(Socks5Reply::connectionNotAllowedByRuleset));

    auto overHttp = feed(http, pieceSize);
    ASSERT_EQ(overHttp.state, State::connect);
    EXPECT_EQ(overHttp.handshake.protocol(), ProxyHandshake::Protocol::httpConnect);
    EXPECT_TRUE(overHttp.replies.empty());
    EXPECT_EQ(overHttp.handshake.takeEarlyData(), pieceSize == 1 ? Bytes{} : tlsStart);
    EXPECT_EQ(overHttp.handshake.refusalReply(ConnectRefusal::notAllowed),
              httpConnectResponse(HttpConnectStatus::forbidden));
    // The HTTP response names no bound address, so an empty one and port 0 will do.
    EXPECT_EQ(overHttp.handshake.successReply({}, 0),
              httpConnectResponse(HttpConnectStatus::connectionEstablished));
  }
}

TEST(ProxyHandshake, MalformedOpeningsGetTheirProtocolsErrorAndClose) {
  using State = ProxyHandshake::Step::State;
  // The replies are all that the client gets before the close. In the second row the greeting is
  // fine and the command is not, so the method selection comes first and the error reply follows
  // it.
  const struct {
    Bytes input;
    Bytes replies;
  } rows[] = {
      {{0x05, 0x01, 0x02}, socks5MethodSelection(false)},
      {concat(greeting, {0x05, 0x02, 0x00, 0x01, 1, 2, 3, 4, 0, 80}),
       concat(socks5MethodSelection(true), socks5Reply(Socks5Reply::commandNotSupported))},
      {bytes("BREW /pot HTTP/1.1\r\n\r\n"),
       httpConnectResponse(HttpConnectStatus::methodNotAllowed)},
      // Neither a SOCKS version nor a method's first letter: no waiting for a request head.
      {Bytes{0x16, 0x03, 0x01, 0x00, 0x05}, httpConnectResponse(HttpConnectStatus::badRequest)},
  };
  for (const auto& row : rows) {
    // The piece is as large as the input, so a single receive must give all the replies and the
    // close.
    const auto fed = feed(row.input, row.input.size());
    EXPECT_EQ(fed.state, State::close);
    EXPECT_EQ(fed.replies, row.replies);
  }
}

}  // namespace
}  // namespace vantry
