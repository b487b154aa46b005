/*
 * Drives the real link against a relay process and phone simulator processes, and judges the
 * outcome from several sides: the phone's exit code and text, the model's lock state, the link's
 * log and the table the relay keeps per Mac. The fixture hands over a link that is already
 * connected, and tests that need a phone pair it first. Because the other parties run as separate
 * processes, their effects show up at different moments, so the tests wait with waitUntil, which
 * also keeps the main loop turning for the link. Test switches posted to the relay provoke the
 * failures that the link has to survive.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <algorithm>
#include <iostream>

#include "tests/VantrykeyRelayIntegration/LiveRelay.hpp"
#include "tools/phone/PhoneStore.hpp"

namespace vantry {
namespace {

using testing::HasSubstr;

// The frames after the first one of the given kind, pings left out.
std::vector<std::string> framesFrom(const nlohmann::json& received, const std::string& first) {
  // The matching frame itself is kept too, and from then on the non-empty result keeps the copying
  // going. With first = "unlockResult", the frames state, ping, unlockResult, ping, state give
  // unlockResult, state.
  std::vector<std::string> frames;
  for (const auto& kind : received) {
    if (kind == first || !frames.empty()) {
      if (kind != "ping") {
        frames.push_back(kind);
      }
    }
  }
  return frames;
}

TEST_F(LiveRelayTest, PairLockAndUnlockFromThePhoneAndRefuseReplaysAndStrangers) {
  pairPhone();

  const PhoneRun locked = phone({"lock"});
  EXPECT_EQ(locked.exitCode, 0) << locked.err;
  EXPECT_EQ(locked.out, "locked");
  // The phone's answer and the model's stored state are separate observations, so the state is
  // waited for rather than read once.
  ASSERT_TRUE(waitUntil([&] { return isLocked(); }));

  // The request is written to a file here so that the resend further down can present exactly the
  // same one.
  const QString saved = folder.filePath("unlock-request.json");
  const PhoneRun unlocked = phone({"--save-request", saved, "unlock"});
  EXPECT_EQ(unlocked.exitCode, 0) << unlocked.err;
  EXPECT_EQ(unlocked.out, "unlocked");
  ASSERT_TRUE(waitUntil([&] { return !isLocked(); }));
  EXPECT_THAT(telemetry.events, testing::Contains(ProductEvent::unlockSucceeded()));

  // The same challenge and signature again: the Mac has moved on.
  ASSERT_EQ(phone({"lock"}).exitCode, 0);
  // The Mac has to be locked again first, otherwise the final check could not tell a refused
  // replay from one that unlocked it.
  ASSERT_TRUE(waitUntil([&] { return isLocked(); }));
  const PhoneRun replayed = phone({"resend", "unlock", saved});
  EXPECT_EQ(replayed.exitCode, 1);
  EXPECT_THAT(replayed.err, HasSubstr("refused to unlock"));
  EXPECT_TRUE(logged("outcome=challenge_mismatch"));
  EXPECT_TRUE(isLocked());

  // A phone with the tag but another key.
  const QString stranger = folder.filePath("stranger");
  // QFile::copy creates no directories, so the target has to exist before the two files are
  // copied.
  QDir().mkpath(stranger);
  for (const char* file : {"pairing.json", "tag.json"}) {
    QFile::copy(folder.filePath("phone/") + file, stranger + "/" + file);
  }
  // The new key goes into the stranger's own directory, so the paired phone's files stay as they
  // were.
  ASSERT_EQ(phone({"rekey"}, stranger).exitCode, 0);
  const PhoneRun forged = phone({"unlock"}, stranger);
  EXPECT_EQ(forged.exitCode, 1);
  EXPECT_TRUE(logged("outcome=bad_signature"));
  EXPECT_TRUE(isLocked());
}

TEST_F(LiveRelayTest, PhoneAsksNothingOfAMacThatAlreadyIsAsAsked) {
  pairPhone();
  struct Case {
    const char* command;
    bool lockedBefore;
    const char* answer;
  };
  // The order of the rows matters, since each starts from the state the one before left: pairing
  // leaves the Mac unlocked, the first row changes nothing, the second locks it and the third
  // finds it locked.
  for (const Case& row : {Case{"unlock", false, "already unlocked"}, Case{"lock", false, "locked"},
                          Case{"lock", true, "already locked"}}) {
    ASSERT_TRUE(waitUntil([&] { return isLocked() == row.lockedBefore; })) << row.command;
    // Counted anew for each row, so that only the difference made by this one run is compared.
    const int forwarded = seenByRelay()["forwarded"];
    const PhoneRun run = phone({row.command});
    EXPECT_EQ(run.exitCode, 0) << row.command << ": " << run.err;
    EXPECT_EQ(run.out, row.answer);
    // rfind with position 0 is a prefix test: "already locked" is found at 0, so nothing was sent
    // and the count stays; "locked" is not found, so the count must rise by one.
    const bool sent = std::string_view(row.answer).rfind("already", 0) != 0;
    EXPECT_EQ(seenByRelay()["forwarded"], forwarded + (sent ? 1 : 0)) << row.command;
  }
}

TEST_F(LiveRelayTest, PhoneExplainsAnOfflineMacAndATagOfAnotherPairing) {
  pairPhone();
  QFile tag(folder.filePath("phone/tag.json"));
  ASSERT_TRUE(tag.open(QIODevice::ReadOnly));
  const QByteArray original = tag.readAll();
  // Closed so that the same QFile can be opened again for writing below.
  tag.close();
  // Any other secret of the right length is another pairing's tag.
  PhoneStore(folder.filePath("phone").toStdString())
      .writeTag({VantryTag::record(TagSecret::random())});
  EXPECT_EQ(phone({"unlock"}).err, "This is not the paired tag.");
  // Opening with WriteOnly alone truncates the file, so no bytes of the other tag remain behind
  // the restored ones.
  ASSERT_TRUE(tag.open(QIODevice::WriteOnly));
  tag.write(original);
  // Closing flushes the bytes to disk before the next phone process reads them.
  tag.close();

  link.reset();
  // The relay notices the closed socket in its own time. Its line can still be looked up because
  // macText outlives the link.
  ASSERT_TRUE(waitUntil([&] { return !seenByRelay()["online"].get<bool>(); }));
  EXPECT_EQ(phone({"lock"}).err, "The Mac is offline: it is not connected to the relay.");
}

TEST_F(LiveRelayTest, RelayRestartIsFollowedWithBackOffAndTheStateFirst) {
  // Kept for the restart: the link goes on dialling the URL it was given in SetUp, so the new
  // process must listen on the same port.
  const quint16 port = relay.port();
  relay.kill();
  ASSERT_TRUE(waitUntil([&] { return link->connection().kind() == Connection::Case::waiting; }));
  // While the relay is down the retries fail and wait ever longer.
  ASSERT_TRUE(waitUntil([&] { return logged("Retrying in 2 s."); }, std::chrono::seconds(60)));
  relay.start(certificates(), port);
  ASSERT_TRUE(isConnected());
  // The log is searched as a whole, so the lines of the earlier, shorter waits are still found
  // after the link has reconnected.
  EXPECT_TRUE(logged("Retrying in 0 s."));
  EXPECT_TRUE(logged("Retrying in 1 s."));
  const auto seen = seenByRelay();
  ASSERT_FALSE(seen["received"].empty());
  EXPECT_EQ(seen["received"][0], "state");
  EXPECT_EQ(seen["received"][1], "ping");
}

TEST_F(LiveRelayTest, WithheldPongsReplaceTheSocket) {
  testSwitch("drop-pongs");
  // A ping every 5 s, given up after 5 s more: generous, since a loaded machine runs late.
  ASSERT_TRUE(waitUntil([&] { return link->connection().kind() == Connection::Case::waiting; },
                        std::chrono::seconds(60)));
  // waitUntil returns as soon as the condition holds, without another turn of the main loop, so
  // the link is still waiting and its reason can be read.
  EXPECT_EQ(link->connection().reason(), "The relay did not answer within 5 seconds.");
  testSwitch("drop-pongs?on=false");
  ASSERT_TRUE(isConnected());
  // A lower bound, because more than one socket may have been given up before the pongs came back.
  EXPECT_GE(seenByRelay()["connections"].get<int>(), 2);
}

TEST_F(LiveRelayTest, MalformedFramesAreIgnoredAndTheSocketKept) {
  testSwitch("malformed");
  // Three frames: a relay message with a bad challenge, a text that is not JSON, binary garbage.
  ASSERT_TRUE(waitUntil([&] {
    // Kept in a variable because relayLog returns a new vector on each call, and begin and end
    // must belong to the same one.
    const auto lines = relayLog();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
             return line.rfind("ignored a message that is not a relay message: ", 0) == 0;
           }) == 3;
  }));
  EXPECT_EQ(link->connection(), Connection::connected());
  // Still the first connection, which rules out a quick drop and reconnect that the state alone
  // would not show.
  EXPECT_EQ(seenByRelay()["connections"], 1);
}

TEST_F(LiveRelayTest, OversizedFrameEndsTheSocketWithALoggedError) {
  // Far beyond the largest relay message, yet quickly read whole where nothing limits it.
  testSwitch("oversized?bytes=100000");
  ASSERT_TRUE(waitUntil([&] {
    return logged(
        "disconnected: The relay sent a message larger than 4096 bytes. Retrying in 0 s.");
  })) << testing::PrintToString(relayLog());
  // The oversized frame must end the socket, not pass as one more message that is merely ignored.
  EXPECT_FALSE(logged("ignored"));
  ASSERT_TRUE(isConnected());
  EXPECT_EQ(seenByRelay()["connections"], 2);
}

TEST_F(LiveRelayTest, RelayKeepsNoLineForMacsThatOnlyPhonesAskAbout) {
  const MacID asked = *MacID::fromLowercased("00000000-0000-4000-8000-000000000001");
  const MacID posted = *MacID::fromLowercased("00000000-0000-4000-8000-000000000002");
  const Relay urls = *Relay::fromBaseURL(relay.baseURL());
  EXPECT_EQ(client.get(urls.challengeURL(asked)).status, 503);
  const ChangeRequest request{Challenge::random(), SignatureBytes{}};
  const RelayReply forwarded = client.post(urls.unlockURL(posted), request.encoded());
  EXPECT_EQ(forwarded.status, 503);
  EXPECT_THAT(forwarded.body, HasSubstr("mac_offline"));
  const auto table = relayTable(relay);
  // The one line is that of the fixture's own link; neither the GET nor the POST above added
  // another.
  EXPECT_EQ(table.size(), 1u) << table.dump();
  EXPECT_TRUE(table.contains(macText));
}

TEST_F(LiveRelayTest, RelayForgetsTheMacsOfflineLongestBeyondItsBound) {
  // A relay of its own, with port 0 so that the system picks a free one; its destructor ends the
  // process.
  RelayProcess bounded;
  bounded.start(certificates(), 0, {"--offline-macs", "2"});
  std::vector<std::string> macs;
  for (int n = 1; n <= 4; ++n) {
    // The number is padded with zeros to twelve digits, so n = 3 ends in 000000000003 and the
    // identifier keeps its form.
    macs.push_back(fmt::format("00000000-0000-4000-8000-{:012}", n));
    const auto socket = session.webSocketTask(
        fmt::format("wss://127.0.0.1:{}/v1/macs/{}/socket", bounded.port(), macs.back()));
    socket->resume();
    ASSERT_TRUE(waitUntil([&] {
      const auto table = relayTable(bounded);
      // The table is const, so a key must be known to exist before it is indexed.
      return table.contains(macs.back()) && table[macs.back()]["online"].get<bool>();
    }));
    socket->cancel(1001);
    // Waiting here before the next Mac connects fixes the order in which they go offline. A line
    // that is already gone counts as offline too.
    ASSERT_TRUE(waitUntil([&] {
      const auto table = relayTable(bounded);
      return !table.contains(macs.back()) || !table[macs.back()]["online"].get<bool>();
    }));
  }
  const auto table = relayTable(bounded);
  EXPECT_EQ(table.size(), 2u) << table.dump();
  // With four Macs and a bound of 2, numbers 1 and 2 were offline longest and are dropped; indexes
  // 2 and 3 hold numbers 3 and 4.
  EXPECT_TRUE(table.contains(macs[2]) && table.contains(macs[3])) << table.dump();
}

TEST_F(LiveRelayTest, TwoUnlocksAtOnceAnnounceOneStateAfterBoth) {
  pairPhone();
  ASSERT_EQ(phone({"lock"}).exitCode, 0);
  ASSERT_TRUE(waitUntil([&] { return isLocked(); }));
  // The first unlock's save waits until both requests have reached the link.
  const int forwardedBefore = seenByRelay()["forwarded"];
  // Must come before the phones start, or the first save could complete before the second request
  // arrives.
  store.holdCompletions();
  // Started directly, since phone() waits for its process to end and the two have to overlap.
  QProcess first, second;
  const QStringList arguments{"--relay", QString::fromStdString(relay.baseURL()),
                              "--ca",    QString::fromStdString(caFile()),
                              "--dir",   folder.filePath("phone"),
                              "unlock"};
  const std::size_t tasksBefore = link->runningTasks();
  first.start(VANTRY_PHONE_TOOL, arguments);
  second.start(VANTRY_PHONE_TOOL, arguments);
  // This shows that the relay has passed both requests on, not yet that the link has taken them
  // up; the task count below covers that.
  ASSERT_TRUE(waitUntil([&] { return seenByRelay()["forwarded"] == forwardedBefore + 2; }));
  // Both requests are being judged: the first waits for its save, the second behind it.
  ASSERT_TRUE(waitUntil([&] { return link->runningTasks() >= tasksBefore + 2; }))
      << link->runningTasks() << " tasks, " << tasksBefore << " before";
  ASSERT_EQ(store.heldCompletions(), 1u) << "the first save went ahead";
  // The release is repeated on every pass, because a further save may be held after the first one
  // is let go.
  ASSERT_TRUE(waitUntil([&] {
    while (store.heldCompletions() > 0) {
      store.releaseCompletion();
    }
    return first.state() == QProcess::NotRunning && second.state() == QProcess::NotRunning;
  }));
  // Either process may win, so the sum is checked instead of a particular one: exactly one exits
  // with 0.
  EXPECT_EQ((first.exitCode() == 0) + (second.exitCode() == 0), 1)
      << first.readAllStandardError().toStdString() << second.readAllStandardError().toStdString();
  ASSERT_TRUE(waitUntil([&] {
    const auto frames = framesFrom(seenByRelay()["received"], "unlockResult");
    return !frames.empty() && frames.back() == "state";
  })) << seenByRelay().dump()
      << testing::PrintToString(relayLog());
  const auto after = framesFrom(seenByRelay()["received"], "unlockResult");
  // unlockResult, unlockResult, state passes; a state sent after each result would count 2.
  EXPECT_EQ(std::count(after.begin(), after.end(), "state"), 1);
  EXPECT_EQ(after.back(), "state");
}

// The process's resident memory in kilobytes.
long residentKilobytes() {
  QFile status("/proc/self/status");
  status.open(QIODevice::ReadOnly);
  for (const QByteArray& line : status.readAll().split('\n')) {
    // A line such as "VmRSS:   51234 kB" loses its six-character label and the padding, and the
    // part before the next space gives 51234. Without such a line the result is -1.
    if (line.startsWith("VmRSS:")) {
      return line.mid(6).trimmed().split(' ').first().toLong();
    }
  }
  return -1;
}

TEST_F(LiveRelayTest, StaysUpThrough200ForcedDisconnects) {
  constexpr int disconnects = 200;
  const long memoryBefore = residentKilobytes();
  std::vector<double> reconnectMs;
  QElapsedTimer timer;
  for (int round = 0; round < disconnects; ++round) {
    timer.start();
    testSwitch("close?code=4000");
    // Each loss retries at once, so the link may be connected again before we look.
    ASSERT_TRUE(waitUntil([&] {
      const auto lines = relayLog();
      // SetUp already logged one "connected", so round 0 waits for the second and round 199 for
      // the 201st.
      return std::count(lines.begin(), lines.end(), "connected") == round + 2;
    })) << "round "
        << round;
    // The time includes the request that flips the switch, not just the reconnect.
    reconnectMs.push_back(timer.nsecsElapsed() / 1e6);
  }
  EXPECT_TRUE(
      logged("disconnected: The relay closed the connection (code 4000). Retrying in 0 s."));
  const auto seen = seenByRelay();
  EXPECT_EQ(seen["connections"], disconnects + 1);
  // Settled: one socket alive; the loops of the current socket and at most a ping's time-out
  // and a send still under way; nothing left of the 200 replaced sockets.
  ASSERT_TRUE(waitUntil([&] { return session.liveTasks() == 1 && link->runningTasks() <= 3; }))
      << session.liveTasks() << " sockets, " << link->runningTasks() << " tasks";
  const long memoryAfter = residentKilobytes();

  // Sorted so that the middle element serves as the median and the last as the maximum.
  std::sort(reconnectMs.begin(), reconnectMs.end());
  double total = 0;
  for (double ms : reconnectMs) {
    total += ms;
  }
  std::cout << "soak: " << disconnects << " disconnects, reconnect ms median "
            << reconnectMs[reconnectMs.size() / 2] << " mean " << total / reconnectMs.size()
            << " max " << reconnectMs.back() << "; resident memory " << memoryBefore
            << " kB before, " << memoryAfter << " kB after; " << link->runningTasks()
            << " tasks running\n";
  // The timings and memory figures are reported for comparison between runs; no limit is asserted
  // on them.
  RecordProperty("reconnect_ms_median", std::to_string(reconnectMs[reconnectMs.size() / 2]));
  RecordProperty("rss_kb_before", std::to_string(memoryBefore));
  RecordProperty("rss_kb_after", std::to_string(memoryAfter));

  link.reset();
  // The session belongs to the fixture and outlives the link, so it can still tell when the last
  // socket is gone.
  ASSERT_TRUE(waitUntil([&] { return session.liveTasks() == 0; }));
}

}  // namespace
}  // namespace vantry
