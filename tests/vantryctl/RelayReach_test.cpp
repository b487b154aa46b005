#include "tools/vantryctl/RelayReach.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace vantry {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Long enough for any loopback connection on a loaded machine; only the refused and the
// unanswered cases wait for it.
constexpr auto timeout = 5000ms;

// A port on loopback where nothing listens: one the kernel handed out and that was let go.
std::uint16_t closedPort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

TEST(RelayReach, ConnectsToAListenerAndNamesWhatFails) {
  asio::io_context io;
  tcp::acceptor ipv4(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::acceptor ipv6(io, tcp::endpoint(asio::ip::make_address("::1"), 0));
  const auto ok =
      relayCheck(fmt::format("https://127.0.0.1:{}/", ipv4.local_endpoint().port()), timeout);
  EXPECT_EQ(ok.level, CheckLevel::ok) << ok.meaning;
  EXPECT_EQ(ok.meaning,
            fmt::format("127.0.0.1:{} accepts connections", ipv4.local_endpoint().port()));
  const auto literal =
      relayCheck(fmt::format("https://[::1]:{}", ipv6.local_endpoint().port()), timeout);
  EXPECT_EQ(literal.level, CheckLevel::ok) << literal.meaning;
  EXPECT_TRUE(literal.meaning.starts_with("[::1]:")) << literal.meaning;

  const auto refused = relayCheck(fmt::format("https://127.0.0.1:{}", closedPort()), timeout);
  EXPECT_EQ(refused.level, CheckLevel::fail);
  EXPECT_NE(refused.meaning.find("not reachable (Connection refused)"), std::string::npos)
      << refused.meaning;
}

// A listener whose queue of connections waiting to be accepted is full drops the next one's
// handshake, as an unreachable relay would leave it unanswered.
TEST(RelayReach, GivesUpAfterTheTimeout) {
  asio::io_context io;
  tcp::acceptor full(io);
  full.open(tcp::v4());
  full.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  full.listen(0);
  // With a backlog of 0 the kernel queues one connection; the next hangs in the handshake.
  tcp::socket waiting(io);
  waiting.connect(full.local_endpoint());
  EXPECT_EQ(tcpConnectError("127.0.0.1", full.local_endpoint().port(), 200ms), "timed out");
}

TEST(RelayReach, NoRelayOrABadOneSaysSo) {
  const auto none = relayCheck("", timeout);
  EXPECT_EQ(none.level, CheckLevel::warn);
  EXPECT_EQ(none.meaning, "no relay set: the phone cannot reach this computer");
  for (const auto* url : {"http://127.0.0.1:1", "https://", "not a url"}) {
    EXPECT_EQ(relayCheck(url, timeout).level, CheckLevel::fail) << url;
  }
}

}  // namespace
}  // namespace vantry
