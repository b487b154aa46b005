/*
 * Drives an HttpsTransport against a local TLS server, or a port that never answers, and checks
 * what arrived and how it was counted. A call to send queues a request and tells whether it was
 * taken; a worker posts it later, so the tests call flush or stop before they read the counts.
 * Counts are per request, not per attempt, in the order delivered, dropped, failed. The server or
 * listener is declared before the transport, so it outlives the transport's worker.
 */
#include "Platform/Transport/HttpsTransport.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "Platform/Posix/UniqueFd.hpp"
#include "tests/Support/LocalHttpsServer.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;
using testing::LocalHttpsServer;

// Names the server's own CA file, without which certificate verification fails, and keeps the
// retry delay short so that tests which use up their attempts stay quick.
HttpsTransportSettings trusting(const LocalHttpsServer& server) {
  HttpsTransportSettings settings;
  settings.caFile = server.caFile().string();
  settings.timeout = 2000ms;
  settings.retryDelay = 10ms;
  return settings;
}

TEST(HttpsTransport, PostsTheBodyAndHeadersToTheServer) {
  LocalHttpsServer server;
  HttpsTransport transport(trusting(server));
  ASSERT_TRUE(transport.send({server.baseURL() + "/capture/", {"X-Probe: 1"}, R"({"a":1})"}));
  ASSERT_TRUE(transport.flush(5s));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/capture/");
  // The test passed no content type, so the transport adds this one itself. The recorded header
  // names are looked up in lower case, though X-Probe was sent capitalised.
  EXPECT_EQ(requests[0].headers["content-type"], "application/json");
  EXPECT_EQ(requests[0].headers["x-probe"], "1");
  EXPECT_EQ(requests[0].body, R"({"a":1})");
  EXPECT_EQ(transport.counts(), (HttpsTransport::Counts{1, 0, 0}));
}

TEST(HttpsTransport, VerifiesTheServerCertificate) {
  LocalHttpsServer server;
  HttpsTransportSettings settings;  // the system's authorities do not know the test's certificate
  settings.timeout = 2000ms;
  HttpsTransport transport(settings);
  transport.send({server.baseURL() + "/capture/", {}, "{}"});
  ASSERT_TRUE(transport.flush(10s));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(transport.counts(), (HttpsTransport::Counts{0, 0, 1}));
}

TEST(HttpsTransport, RetriesAServerErrorABoundedNumberOfTimesAndARefusalNever) {
  struct Row {
    int status;
    std::size_t attempts;
  };
  // A 500 or 429 is tried again until maxAttempts is reached, while a 400 or 413 ends the request
  // at its first answer. Three failed attempts still count as one failed request.
  for (auto row : {Row{500, 3}, Row{429, 3}, Row{400, 1}, Row{413, 1}}) {
    LocalHttpsServer server;
    server.answerWith(row.status);
    auto settings = trusting(server);
    settings.maxAttempts = 3;
    HttpsTransport transport(settings);
    transport.send({server.baseURL() + "/store/", {}, "{}"});
    ASSERT_TRUE(transport.flush(10s));
    EXPECT_EQ(server.requests().size(), row.attempts) << row.status;
    EXPECT_EQ(transport.counts(), (HttpsTransport::Counts{0, 0, 1})) << row.status;
  }
}

TEST(HttpsTransport, ReadsNoMoreOfAnAnswerThanItsLimit) {
  LocalHttpsServer::Answer longBody;
  longBody.padding = std::uint64_t{1} << 30;
  LocalHttpsServer::Answer longHeaders;
  // Each line is 10 + 100 characters, so 20000 of them make about 2.2 MB of headers against a
  // limit of 16 KiB: the limit has to cover headers as well as the body.
  longHeaders.headers.assign(20000, "X-Filler: " + std::string(100, 'x'));
  for (const auto& answer : {longBody, longHeaders}) {
    LocalHttpsServer server;
    server.answerWith(answer);
    auto settings = trusting(server);
    settings.answerLimit = 16 * 1024;
    HttpsTransport transport(settings);
    transport.send({server.baseURL() + "/capture/", {}, "{}"});
    ASSERT_TRUE(transport.flush(30s));
    // The service took the request, so it is not sent again.
    EXPECT_EQ(transport.counts(), (HttpsTransport::Counts{1, 0, 0}));
    EXPECT_EQ(server.requests().size(), 1u);
    // Beyond the limit only what the sockets' buffers hold was written before the hang-up.
    EXPECT_LT(server.bytesAnswered(), std::uint64_t{32} << 20);
  }
}

TEST(HttpsTransport, HoldsEveryRequestBackAsLongAsRetryAfterAsksWithinItsBound) {
  struct Row {
    const char* retryAfter;
    std::chrono::milliseconds longest;
    std::chrono::milliseconds gap;  // between one arrival and the next, at least
  };
  // "1" asks for one second, which is under the 60s bound and is kept in full; "86400" asks for a
  // day and is cut to 20ms. Both gaps exceed the 10ms retry delay, so that delay alone would not
  // satisfy them.
  for (auto row : {Row{"1", 60s, 1s}, Row{"86400", 20ms, 20ms}}) {
    LocalHttpsServer server;
    LocalHttpsServer::Answer busy;
    busy.status = 429;
    busy.headers = {std::string("Retry-After: ") + row.retryAfter};
    server.answerWith(busy);
    auto settings = trusting(server);
    settings.longestRetryAfter = row.longest;
    HttpsTransport transport(settings);
    transport.send({server.baseURL() + "/capture/", {}, R"({"n":1})"});
    transport.send({server.baseURL() + "/capture/", {}, R"({"n":2})"});
    ASSERT_TRUE(transport.flush(30s)) << row.retryAfter;
    EXPECT_EQ(transport.counts(), (HttpsTransport::Counts{0, 0, 2}));
    auto requests = server.requests();
    // Two requests, each tried twice. The gap is checked between neighbouring arrivals whichever
    // request they belong to, since one request's Retry-After holds back the other too.
    ASSERT_EQ(requests.size(), 4u);
    for (std::size_t i = 1; i < requests.size(); ++i) {
      EXPECT_GE(requests[i].arrived - requests[i - 1].arrived, row.gap) << row.retryAfter << i;
    }
  }
}

TEST(HttpsTransport, StopLetsWhatIsUnderwayGoOutWithinTheGrace) {
  LocalHttpsServer server;
  server.holdAnswers();
  auto settings = trusting(server);
  settings.timeout = 60s;
  HttpsTransport transport(settings);
  transport.send({server.baseURL() + "/capture/", {}, R"({"n":1})"});
  transport.send({server.baseURL() + "/capture/", {}, R"({"n":2})"});
  // stop blocks this thread, so another has to release the answers, and it does so once a request
  // has reached the server.
  std::thread releaser([&] {
    server.waitForRequests(1, 30s);
    server.releaseAnswers();
  });
  transport.stop(60s);
  releaser.join();
  EXPECT_EQ(transport.counts(), (HttpsTransport::Counts{2, 0, 0}));
  // After stop, send refuses the request and the refusal counts as dropped, the middle number.
  EXPECT_FALSE(transport.send({server.baseURL() + "/capture/", {}, "{}"}));
  EXPECT_EQ(transport.counts(), (HttpsTransport::Counts{2, 1, 0}));
}

TEST(HttpsTransport, NeitherStopNorTheDestructorWaitsForAnAnswerPastTheGrace) {
  LocalHttpsServer server;
  server.holdAnswers();
  auto settings = trusting(server);
  // With an hour's timeout, the transport's own time limit cannot end the held request; stop and
  // the destructor have to abandon it.
  settings.timeout = std::chrono::hours(1);
  {
    HttpsTransport transport(settings);
    transport.send({server.baseURL() + "/capture/", {}, R"({"n":1})"});
    transport.send({server.baseURL() + "/capture/", {}, R"({"n":2})"});
    // Makes sure the first request is underway before stop. When the grace runs out, both it and
    // the queued one count as dropped, not failed.
    ASSERT_EQ(server.waitForRequests(1, 30s).size(), 1u);
    transport.stop(50ms);
    EXPECT_EQ(transport.counts(), (HttpsTransport::Counts{0, 2, 0}));
  }
  // This transport is never stopped explicitly, so its destructor meets a request still awaiting
  // its answer. The server's tally carries over: the first transport's one arrival plus this one
  // make two.
  HttpsTransport transport(settings);
  transport.send({server.baseURL() + "/capture/", {}, R"({"n":3})"});
  ASSERT_EQ(server.waitForRequests(2, 30s).size(), 2u);
}

TEST(HttpsTransport, NeverSendsOverPlainHTTP) {
  LocalHttpsServer server;
  HttpsTransport transport(trusting(server));
  transport.send({"http://127.0.0.1:" + std::to_string(server.port()) + "/capture/", {}, "{}"});
  ASSERT_TRUE(transport.flush(5s));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(transport.counts(), (HttpsTransport::Counts{0, 0, 1}));
}

// A port that takes connections into its backlog and never answers: every handshake stalls.
class StalledListener {
 public:
  // The port is left at zero so the system picks a free one, which getsockname reads back for the
  // URL. The kernel completes TCP connections into the backlog without an accept, so clients
  // connect and then wait in the TLS handshake.
  StalledListener() {
    fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_.get(), 16);
    socklen_t length = sizeof address;
    getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    url_ = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  }
  const std::string& url() const { return url_; }

 private:
  UniqueFd fd_;
  std::string url_;
};

TEST(HttpsTransport, NeverBlocksTheCallerAndDropsWhatTheFullQueueCannotTake) {
  StalledListener stalled;
  HttpsTransportSettings settings;
  settings.queueCapacity = 2;
  // One attempt of 200ms per request lets even three stalled requests fail in well under the
  // flush's 10s.
  settings.maxAttempts = 1;
  settings.timeout = 200ms;
  HttpsTransport transport(settings);
  // The worker holds at most one stalled request while these are queued; the queue takes two.
  int accepted = 0;
  for (int i = 0; i < 10; ++i) accepted += transport.send({stalled.url(), {}, "{}"});
  EXPECT_GE(accepted, 2);
  EXPECT_LE(accepted, 3);
  ASSERT_TRUE(transport.flush(10s));
  // Refused requests count as dropped and accepted ones as failed: with 3 accepted, the counts are
  // 0, 7, 3.
  EXPECT_EQ(transport.counts(),
            (HttpsTransport::Counts{0, static_cast<std::uint64_t>(10 - accepted),
                                    static_cast<std::uint64_t>(accepted)}));
}

}  // namespace
}  // namespace vantry
