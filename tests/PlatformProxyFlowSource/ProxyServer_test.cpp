#include "Platform/ProxyFlowSource/ProxyServer.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>

#include "Platform/Posix/UniqueFd.hpp"
#include "Platform/ProcessFacts/AuditToken.hpp"
#include "tests/PlatformProxyFlowSource/LoopbackPeers.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;
using loopback::EchoServer;
using loopback::ProxyClient;
using loopback::SilentServer;

struct Look {
  std::uint64_t offset;
  Bytes bytes;
  bool operator==(const Look&) const = default;
};

// Filtering whose verdicts the test writes; it records what the proxy showed it.
class ScriptedFlows final : public LiveFlows {
 public:
  // Both scripts run while mutex_ is held. One that calls newFlows, looks or awaitCompletions
  // would lock the same mutex again and hang.
  std::function<NewFlowVerdict(const FilterSocketFlow&)> onNewFlow = [](const auto&) {
    return NewFlowVerdict::allow();
  };
  std::function<DataVerdict(const Look&)> onData = [](const Look&) { return DataVerdict::allow(); };

  NewFlowVerdict newFlow(const FilterFlow& flow) override {
    // A flow of another type makes this cast throw std::bad_cast, so such a flow cannot go
    // unnoticed.
    const auto& socketFlow = dynamic_cast<const FilterSocketFlow&>(flow);
    std::lock_guard lock(mutex_);
    flows_.push_back(socketFlow);
    return onNewFlow(socketFlow);
  }
  DataVerdict outboundData(const FilterFlow&, std::uint64_t offset,
                           std::span<const std::uint8_t> bytes) override {
    // Copied because the record outlives this call, while the span only refers to the caller's
    // bytes.
    Look look{offset, Bytes(bytes.begin(), bytes.end())};
    std::lock_guard lock(mutex_);
    looks_.push_back(look);
    changed_.notify_all();
    return onData(look);
  }
  DataVerdict outboundDataComplete(const FilterFlow&) override {
    std::lock_guard lock(mutex_);
    ++completions_;
    changed_.notify_all();
    return DataVerdict::allow();
  }

  std::vector<FilterSocketFlow> newFlows() const {
    std::lock_guard lock(mutex_);
    return flows_;
  }
  std::vector<Look> looks() const {
    std::lock_guard lock(mutex_);
    return looks_;
  }
  // Waits (bounded) until the proxy has shown `count` looks.
  std::size_t awaitLooks(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 5s, [&] { return looks_.size() >= count; });
    return looks_.size();
  }
  // Waits (bounded) until the proxy has reported `count` completions.
  int awaitCompletions(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 5s, [&] { return completions_ >= count; });
    return completions_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<FilterSocketFlow> flows_;
  std::vector<Look> looks_;
  int completions_ = 0;
};

Bytes filled(std::size_t count, std::uint8_t value) { return Bytes(count, value); }

class ProxyServerTest : public ::testing::Test {
 protected:
  void startProxy(ProxySettings settings = {}) {
    // Port 0 lets the system pick a free port, which port() then tells, so parallel runs do not
    // collide.
    settings.listenPort = 0;
    // Leads "echo.test" port 443 to the echo server, so a test can ask for a host name without any
    // name lookup.
    settings.connectOverrides.push_back(
        ConnectOverride{"echo.test", 443, "127.0.0.1", echo_.port()});
    proxy_ = std::make_unique<ProxyServer>(settings, flows_);
    ASSERT_EQ(proxy_->start(), std::nullopt);
  }

  // Members are destroyed from the last to the first, so the proxy goes before the flows it
  // reports to and before the echo server. The server's destructor joins workers that read until
  // their connection ends, and would hang on one the proxy still held open.
  EchoServer echo_;
  ScriptedFlows flows_;
  std::unique_ptr<ProxyServer> proxy_;
};

TEST_F(ProxyServerTest, AllowedFlowIsSplicedBothWaysAndDescribedAsAsked) {
  startProxy();
  ProxyClient socks(proxy_->port());
  ASSERT_EQ(socks.socksConnect("echo.test", 443), 0x00);
  // More than six times the echo server's 16384-byte buffer, so the data crosses in many reads and
  // not as one lucky chunk.
  socks.send(filled(100000, 0x41));
  EXPECT_EQ(socks.read(100000), filled(100000, 0x41));

  ProxyClient http(proxy_->port());
  EXPECT_EQ(http.httpConnect("127.0.0.1", echo_.port()), "HTTP/1.1 200 Connection established");
  http.send(filled(10, 0x42));
  EXPECT_EQ(http.read(10), filled(10, 0x42));

  const auto flows = flows_.newFlows();
  ASSERT_EQ(flows.size(), 2u);
  EXPECT_EQ(flows[0].remoteHostname, "echo.test");
  // 6 is the protocol number of TCP.
  EXPECT_EQ(flows[0].socketProtocol, 6);
  EXPECT_EQ(flows[0].remoteFlowEndpoint, (FlowEndpoint{HostPortEndpoint{"echo.test", 443}}));
  // An address is no host name.
  EXPECT_EQ(flows[1].remoteHostname, std::nullopt);
  EXPECT_EQ(flows[1].remoteFlowEndpoint,
            (FlowEndpoint{HostPortEndpoint{"127.0.0.1", echo_.port()}}));
  EXPECT_NE(flows[0].identifier, flows[1].identifier);
  // The source process is looked for when the token is read: here, while the client is open.
  ASSERT_TRUE(flows[0].sourceAppAuditToken);
  // The client's socket belongs to this test, so the process found must be the test's own.
  EXPECT_EQ(AuditToken::fromBytes(*flows[0].sourceAppAuditToken)->pid(), ::getpid());
}

TEST_F(ProxyServerTest, DroppedFlowIsRefusedInEachProtocolWithoutConnecting) {
  flows_.onNewFlow = [](const auto&) { return NewFlowVerdict::drop(); };
  startProxy();
  ProxyClient socks(proxy_->port());
  EXPECT_EQ(socks.socksConnect("echo.test", 443), 0x02);
  EXPECT_TRUE(socks.isClosedByProxy());
  ProxyClient http(proxy_->port());
  EXPECT_EQ(http.httpConnect("echo.test", 443), "HTTP/1.1 403 Forbidden");
  EXPECT_TRUE(http.isClosedByProxy());
  // The refusal must come before any upstream connection, otherwise the server would already have
  // learnt of the attempt.
  EXPECT_EQ(echo_.accepted(), 0u);
}

TEST_F(ProxyServerTest, ClientHelloSplitOverSegmentsIsShownWhole) {
  flows_.onNewFlow = [](const auto&) { return NewFlowVerdict::filterData(false, 0, true, 4096); };
  flows_.onData = [](const Look& look) {
    // As a provider that reads a record header in the first 200 bytes, saying 300 in all.
    if (look.bytes.size() < 300) {
      return DataVerdict::passAndPeek(0, look.bytes.size() < 200 ? 200 : 300);
    }
    return DataVerdict::allow();
  };
  ProxySettings settings;
  settings.largerLookTimeout = 5s;  // the rest must be waited for, not timed out
  startProxy(settings);
  ProxyClient client(proxy_->port());
  ASSERT_EQ(client.socksConnect("echo.test", 443), 0x00);
  // Each segment goes once the proxy has shown what came before, so each arrives on its own:
  // the second more than the look asked for, and less than the next one asks for.
  client.send(filled(100, 1));
  ASSERT_EQ(flows_.awaitLooks(1), 1u);
  client.send(filled(150, 2));
  ASSERT_EQ(flows_.awaitLooks(2), 2u);
  client.send(filled(100, 3));
  Bytes expected = filled(100, 1);
  const Bytes second = filled(150, 2);
  const Bytes third = filled(100, 3);
  expected.insert(expected.end(), second.begin(), second.end());
  expected.insert(expected.end(), third.begin(), third.end());
  EXPECT_EQ(client.read(350), expected);

  const auto first = [&](std::size_t count) {
    return Look{0, Bytes(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(count))};
  };
  EXPECT_EQ(flows_.looks(), (std::vector<Look>{first(100), first(200), first(300)}));
}

TEST_F(ProxyServerTest, LargerLookTimesOutWhenTheRestNeverComes) {
  flows_.onNewFlow = [](const auto&) { return NewFlowVerdict::filterData(false, 0, true, 4096); };
  int seen = 0;
  flows_.onData = [&seen](const Look&) {
    // The first look asks for more and the second allows. The counter is touched only in this
    // script, which runs under the recorder's mutex.
    return ++seen == 1 ? DataVerdict::passAndPeek(0, 300) : DataVerdict::allow();
  };
  ProxySettings settings;
  settings.largerLookTimeout = 100ms;
  startProxy(settings);
  ProxyClient client(proxy_->port());
  ASSERT_EQ(client.socksConnect("echo.test", 443), 0x00);
  client.send(filled(100, 9));
  EXPECT_EQ(client.read(100), filled(100, 9));
  // The same 100 bytes are shown twice at offset 0: once on arrival and once more when the wait
  // for 300 ran out.
  EXPECT_EQ(flows_.looks(), (std::vector<Look>{{0, filled(100, 9)}, {0, filled(100, 9)}}));
}

TEST_F(ProxyServerTest, WatchedFlowIsCutAtItsNextOutboundChunk) {
  // Atomic because the test's thread sets it while a thread of the proxy reads it in the script.
  std::atomic<bool> locked{false};
  flows_.onNewFlow = [](const auto&) { return NewFlowVerdict::filterData(false, 0, true, 4096); };
  flows_.onData = [&](const Look& look) {
    // Until the switch, each look is passed exactly as far as it was shown, so the flow stays
    // under inspection and its next chunk is shown as well.
    return locked ? DataVerdict::drop()
                  : DataVerdict::passAndPeek(static_cast<std::int64_t>(look.bytes.size()),
                                             std::numeric_limits<std::int64_t>::max());
  };
  startProxy();
  ProxyClient client(proxy_->port());
  ASSERT_EQ(client.socksConnect("echo.test", 443), 0x00);
  client.send(filled(10, 1));
  EXPECT_EQ(client.read(10), filled(10, 1));
  client.send(filled(20, 2));
  EXPECT_EQ(client.read(20), filled(20, 2));
  // Both earlier chunks have been echoed back by now, so their verdicts are done and the next
  // chunk is the first to meet the drop.
  locked = true;
  client.send(filled(30, 3));
  EXPECT_TRUE(client.isClosedByProxy());
  Bytes expected = filled(10, 1);
  const Bytes second = filled(20, 2);
  expected.insert(expected.end(), second.begin(), second.end());
  // The 30 bytes of the dropped chunk must not reach the server; only 10 + 20 did.
  EXPECT_EQ(echo_.received(), expected);
  EXPECT_EQ(flows_.looks().back(), (Look{30, filled(30, 3)}));
}

TEST_F(ProxyServerTest, InspectedFlowThatEndsUnjudgedIsCompleted) {
  flows_.onNewFlow = [](const auto&) { return NewFlowVerdict::filterData(false, 0, true, 4096); };
  startProxy();
  {
    // Upstream refuses: nothing listens on that port any more.
    std::uint16_t closedPort = 0;
    {
      // Binding to port 0 finds a free port, and the end of this block closes it again, so the
      // proxy's connection to it is refused.
      asio::io_context io;
      asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
      closedPort = probe.local_endpoint().port();
    }
    ProxyClient client(proxy_->port());
    EXPECT_EQ(client.httpConnect("127.0.0.1", closedPort), "HTTP/1.1 502 Bad Gateway");
  }
  // No data was ever shown for this flow, so the completion is the only sign to the filtering that
  // it is over. The second flow below must add exactly one more.
  EXPECT_EQ(flows_.awaitCompletions(1), 1);
  {
    // The client goes away before sending anything.
    ProxyClient client(proxy_->port());
    ASSERT_EQ(client.socksConnect("echo.test", 443), 0x00);
  }
  EXPECT_EQ(flows_.awaitCompletions(2), 2);
}

TEST_F(ProxyServerTest, BoundsWhatAClientCanHoldOrAskFor) {
  ProxySettings settings;
  settings.maximumConnections = 2;
  settings.handshakeTimeout = 200ms;
  startProxy(settings);
  {
    // Its place has to be free again afterwards: with a limit of 2, the two clients that follow
    // could not both connect otherwise.
    ProxyClient silent(proxy_->port());
    // Sends nothing: closed at the handshake time-out.
    EXPECT_TRUE(silent.isClosedByProxy());
  }
  ProxyClient first(proxy_->port());
  ASSERT_EQ(first.socksConnect("echo.test", 443), 0x00);
  ProxyClient second(proxy_->port());
  ASSERT_EQ(second.socksConnect("echo.test", 443), 0x00);
  ProxyClient third(proxy_->port());
  // The first two clients are still in scope and hold both places, so the third is closed without
  // having sent anything.
  EXPECT_TRUE(third.isClosedByProxy());

  ProxySettings everywhere;
  everywhere.listenAddress = "0.0.0.0";
  // Checked by its message: start refuses an address that other machines could reach.
  EXPECT_EQ(ProxyServer(everywhere, flows_).start(),
            "the proxy listens only on a loopback address, not 0.0.0.0");
}

TEST_F(ProxyServerTest, SilentTunnelIsClosedAtItsTimeOut) {
  // Each row sets the time-out it tests to 100 ms and the other to an hour. A close within the
  // peers' 10 seconds of patience can therefore only come from the right one.
  const struct {
    const char* name;
    std::chrono::milliseconds idleTimeout;
    std::chrono::milliseconds halfCloseTimeout;
    bool clientEndsSending;
    bool serverEndsSending;
  } rows[] = {
      {"both sides silent", 100ms, 1h, false, false},
      {"the client ended its sending", 1h, 100ms, true, false},
      {"the server ended its sending", 1h, 100ms, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SilentServer server(row.serverEndsSending);
    ProxySettings settings;
    settings.listenPort = 0;
    settings.idleTimeout = row.idleTimeout;
    settings.halfCloseTimeout = row.halfCloseTimeout;
    // Declared after the server, so the proxy is destroyed first and its upstream connection does
    // not outlive the row.
    ProxyServer proxy(settings, flows_);
    ASSERT_EQ(proxy.start(), std::nullopt);
    ProxyClient client(proxy.port());
    ASSERT_EQ(client.httpConnect("127.0.0.1", server.port()),
              "HTTP/1.1 200 Connection established");
    if (row.clientEndsSending) {
      // Ends only the sending half; the client can still read, so it can see when the proxy closes
      // the tunnel.
      client.socket().shutdown(asio::socket_base::shutdown_send);
    }
    // A side that ended its sending sees the other's end passed on at once; the side that
    // did not sees the end only when the proxy gives up on the tunnel.
    if (!row.serverEndsSending) {
      EXPECT_TRUE(client.isClosedByProxy());
    }
    if (!row.clientEndsSending) {
      EXPECT_TRUE(server.awaitEnd());
    }
  }
}

TEST_F(ProxyServerTest, AUsersOldestConnectionsAwaitingTheirRequestMakeRoomForItsNextOnes) {
  ProxySettings settings;
  settings.maximumConnectionsPerUser = 3;
  settings.threads = 1;  // connections are then taken in the order they were made
  startProxy(settings);
  ProxyClient tunnel(proxy_->port());
  ASSERT_EQ(tunnel.socksConnect("echo.test", 443), 0x00);
  // Twice the share of connections that send nothing, as a browser's many tabs keep them.
  std::vector<std::unique_ptr<ProxyClient>> idle;
  for (int made = 0; made < 6; ++made) {
    idle.push_back(std::make_unique<ProxyClient>(proxy_->port()));
  }
  ProxyClient request(proxy_->port());
  ASSERT_EQ(request.socksConnect("echo.test", 443), 0x00);
  request.send({'a'});
  EXPECT_EQ(request.read(1), Bytes{'a'});
  // The oldest idle ones gave their places in turn; the tunnel kept its own.
  for (std::size_t made = 0; made < 5; ++made) {
    EXPECT_TRUE(idle[made]->isClosedByProxy()) << made;
  }
  EXPECT_EQ(idle[5]->socksConnect("echo.test", 443), 0x00);
  tunnel.send({'b'});
  EXPECT_EQ(tunnel.read(1), Bytes{'b'});
  // Every place is held by a connection that sent its request: a new one is turned away.
  ProxyClient beyond(proxy_->port());
  EXPECT_EQ(beyond.socksConnect("echo.test", 443), -1);
  EXPECT_EQ(proxy_->activeConnections(), 3u);
}

constexpr int couldNotBecomeTheUser = 1;

// Connects through the proxy as user `uid` and echoes one byte; 0 when that worked. Given pipes,
// it says on `ready` once connected and waits for a byte on `go` before it sends its request.
// Runs in a forked child, so it makes only system calls.
int echoAsUser(uid_t uid, std::uint16_t proxyPort, std::uint16_t echoPort, int ready = -1,
               int go = -1) {
  if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, uid, uid, uid) != 0 ||
      ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
    return couldNotBecomeTheUser;
  }
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in proxy{};
  proxy.sin_family = AF_INET;
  proxy.sin_port = htons(proxyPort);
  proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&proxy), sizeof(proxy)) != 0) {
    return 2;
  }
  std::uint8_t signal = 0;
  if (ready >= 0 && (::write(ready, &signal, 1) != 1 || ::read(go, &signal, 1) != 1)) {
    return 6;
  }
  const std::uint8_t request[] = {0x05,
                                  0x01,
                                  0x00,
                                  0x05,
                                  0x01,
                                  0x00,
                                  0x01,
                                  127,
                                  0,
                                  0,
                                  1,
                                  static_cast<std::uint8_t>(echoPort >> 8),
                                  static_cast<std::uint8_t>(echoPort),
                                  'x'};
  if (::write(socket, request, sizeof(request)) != sizeof(request)) {
    return 3;
  }
  std::uint8_t answer[13];  // the method selection, the reply to the request, the echo
  std::size_t received = 0;
  while (received < sizeof(answer)) {
    const ssize_t count = ::read(socket, answer + received, sizeof(answer) - received);
    if (count <= 0) {
      return 4;
    }
    received += static_cast<std::size_t>(count);
  }
  return answer[3] == 0x00 && answer[12] == 'x' ? 0 : 5;
}

// A forked client's exit status; -1 when it did not exit.
int exitStatusOf(pid_t child) {
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

constexpr uid_t nobody = 65534;

TEST_F(ProxyServerTest, OneUsersConnectionsLeaveRoomForAnothers) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "running a client as another user needs root";
  }
  ProxySettings settings;
  settings.maximumConnections = 3;
  settings.maximumConnectionsPerUser = 2;
  startProxy(settings);
  ProxyClient first(proxy_->port());
  ASSERT_EQ(first.socksConnect("echo.test", 443), 0x00);
  ProxyClient second(proxy_->port());
  ASSERT_EQ(second.socksConnect("echo.test", 443), 0x00);
  ProxyClient third(proxy_->port());
  EXPECT_EQ(third.socksConnect("echo.test", 443), -1);  // turned away at once

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::_exit(echoAsUser(nobody, proxy_->port(), echo_.port()));
  }
  const int status = exitStatusOf(child);
  if (status == couldNotBecomeTheUser) {
    GTEST_SKIP() << "cannot switch to user " << nobody << " here (a user namespace without it?)";
  }
  EXPECT_EQ(status, 0) << "the other user's client failed at step " << status;
}

TEST_F(ProxyServerTest, AUsersFloodOfIdleConnectionsTakesNoPlaceOfAnothersIdleOne) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "running a client as another user needs root";
  }
  ProxySettings settings;
  settings.maximumConnectionsPerUser = 2;
  settings.threads = 1;
  startProxy(settings);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  UniqueFd readyRead(ready[0]), readyWrite(ready[1]);
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  UniqueFd goRead(go[0]), goWrite(go[1]);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::_exit(echoAsUser(nobody, proxy_->port(), echo_.port(), readyWrite.get(), goRead.get()));
  }
  readyWrite.reset();
  goRead.reset();
  // The other user's connection is open and idle; this user floods the proxy with idle ones,
  // then makes a request.
  std::uint8_t signal = 0;
  const bool childConnected = ::read(readyRead.get(), &signal, 1) == 1;
  std::vector<std::unique_ptr<ProxyClient>> idle;
  for (int made = 0; childConnected && made < 6; ++made) {
    idle.push_back(std::make_unique<ProxyClient>(proxy_->port()));
  }
  ProxyClient request(proxy_->port());
  const int reply = childConnected ? request.socksConnect("echo.test", 443) : -1;
  if (childConnected) {
    EXPECT_EQ(::write(goWrite.get(), &signal, 1), 1);
  }
  // A child still waiting for the go sees the end of the pipe and ends.
  readyRead.reset();
  goWrite.reset();
  const int status = exitStatusOf(child);
  if (status == couldNotBecomeTheUser) {
    GTEST_SKIP() << "cannot switch to user " << nobody << " here (a user namespace without it?)";
  }
  EXPECT_EQ(reply, 0x00);
  // Its idle connection kept its place: its request was served after the flood.
  EXPECT_EQ(status, 0) << "the other user's client failed at step " << status;
}

}  // namespace
}  // namespace vantry
