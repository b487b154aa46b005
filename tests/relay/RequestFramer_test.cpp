/*
 * Checks where a framer ends each HTTP request in a byte stream, and when it refuses one for its
 * size or form. A small driver plays the server: it feeds the input in pieces, offers unused bytes
 * again, and writes verdicts and offsets into one string. A table compares that string for several
 * piece sizes, so the result must not depend on how the bytes were split. WebSocket upgrades get a
 * test of their own.
 */
#include "tools/relay/RequestFramer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantry {
namespace {

// Where each request of the input ends, as "complete AT", then how the input ends: an incomplete
// request or a refusal, with where it was told.
std::string framed(std::string_view input, std::size_t piece) {
  RequestFramer framer({.head = 64, .body = 16});
  const auto name = [](RequestFramer::Verdict verdict) {
    switch (verdict) {
      case RequestFramer::Verdict::incomplete:
        return "incomplete";
      case RequestFramer::Verdict::complete:
        return "complete";
      case RequestFramer::Verdict::headTooLarge:
        return "headTooLarge";
      case RequestFramer::Verdict::bodyTooLarge:
        return "bodyTooLarge";
      case RequestFramer::Verdict::malformed:
        return "malformed";
    }
    return "";
  };
  // Bytes arrive in pieces; the bytes after a complete request are offered again, as the server
  // leaves them on the socket.
  std::string outcome;
  std::size_t at = 0;       // the framer has taken the bytes before this
  std::size_t arrived = 0;  // the bytes that have arrived so far
  while (true) {
    // New bytes arrive only once the framer has used the earlier ones. At the end of the input,
    // isStarted() tells a request cut short from a clean stop between requests.
    if (at == arrived) {
      if (arrived == input.size()) {
        return outcome + (framer.isStarted() ? "incomplete" : "");
      }
      arrived = std::min(input.size(), arrived + piece);
    }
    const auto step = framer.feed(input.substr(at, arrived - at));
    at += step.used;
    // An incomplete verdict has to come with progress: if no byte were used, the same bytes would
    // be offered forever.
    if (step.verdict == RequestFramer::Verdict::incomplete) {
      continue;
    }
    outcome += std::string(name(step.verdict)) + " " + std::to_string(at);
    if (step.verdict != RequestFramer::Verdict::complete) {
      return outcome;
    }
    // The upgrade flag belongs to the request just completed, so it is read before next() prepares
    // the framer for another.
    outcome += framer.isWebSocketUpgrade() ? " upgrade, " : ", ";
    framer.next();
  }
}

struct FramingCase {
  const char* name;
  std::string input;
  std::string outcome;
};

TEST(RequestFramer, FindsEachRequestsEndAndStopsAtTheCaps) {
  const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";                          // 27 bytes
  const std::string post = "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n";              // 38 bytes
  const std::string chunked = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";  // 47
  // Offsets count from the start of the whole input. The chunked body is refused at 64, once the
  // second size line is read (47 + 3 + 9 + 2 + 3), because 9 + 8 = 17 passes the cap of 16; none
  // of the second chunk's data is needed.
  const FramingCase cases[] = {
      {"two requests at once", get + get, "complete 27, complete 54, "},
      {"lines ended by LF alone", "GET / HTTP/1.1\nHost: a\n\n", "complete 24, "},
      {"blank lines before a request", "\r\n\r\n" + get, "complete 31, "},
      {"a body of its Content-Length, then the next request", post + "hello" + get,
       "complete 43, complete 70, "},
      {"a chunked body with an extension and a trailer",
       chunked + "5;x=1\r\nhello\r\n0\r\nT: 1\r\n\r\n" + get, "complete 72, complete 99, "},
      {"an upgrade header without the connection's consent",
       "GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", "complete 38, "},
      {"a request cut short", post + "hel", "incomplete"},
      {"a Content-Length over the cap, told from the head",
       "POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'x'), "bodyTooLarge 39"},
      {"chunks that add up past the cap", chunked + "9\r\n123456789\r\n8\r\n", "bodyTooLarge 64"},
      {"a head that does not end within its cap", "GET / HTTP/1.1\r\nX: " + std::string(60, 'x'),
       "headTooLarge 65"},
      {"a Content-Length that is not a number", "GET / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n",
       "malformed 38"},
      {"chunk data not followed by its line end", chunked + "2\r\nhiX\r\n", "malformed 55"},
  };
  for (const auto& row : cases) {
    // 1000 delivers each input whole, 1 splits it at every byte, and 7 cuts across line ends and
    // numbers.
    for (const std::size_t piece : {std::size_t(1000), std::size_t(1), std::size_t(7)}) {
      EXPECT_EQ(framed(row.input, piece), row.outcome) << row.name << ", in pieces of " << piece;
    }
  }
}

TEST(RequestFramer, AWebSocketUpgradeIsToldApart) {
  // The upgrade head is 72 bytes long, so it needs a larger cap than the 64 used above.
  RequestFramer framer({.head = 256, .body = 16});
  const std::string upgrade =
      "GET /s HTTP/1.1\r\nUpgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n\r\n";
  const auto step = framer.feed(upgrade);
  EXPECT_EQ(step.verdict, RequestFramer::Verdict::complete);
  EXPECT_EQ(step.used, upgrade.size());
  EXPECT_TRUE(framer.isWebSocketUpgrade());
  framer.next();
  // The next request is a plain one, which shows that the upgrade flag does not carry over.
  EXPECT_EQ(framer.feed("GET / HTTP/1.1\r\n\r\n").verdict, RequestFramer::Verdict::complete);
  EXPECT_FALSE(framer.isWebSocketUpgrade());
}

}  // namespace
}  // namespace vantry
