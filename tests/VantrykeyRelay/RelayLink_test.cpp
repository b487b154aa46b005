/*
 * Checks the relay link through what it sends, logs, reports and saves, on a fake socket, a fake
 * store and virtual time. A test starts model and link with startWith, which leaves the link
 * connecting with one ping unanswered; answerPings then makes it connected. Frames put on the
 * socket are handled once run() turns the main loop, and delays pass when the clock is advanced.
 * socket() and messages() look at the newest socket, so after a reconnect the earlier ones have to
 * be read through session.tasks.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/VantrykeyRelay/LinkFixture.hpp"

namespace vantry {
namespace {

using Action = ChangeSignature::Action;
using testing::ElementsAre;
using testing::HasSubstr;

constexpr auto second = std::chrono::seconds(1);

// Keeps the order of the log, so back() on the result is the latest matching line; it needs at
// least one match.
std::vector<std::string> containing(const std::vector<std::string>& lines, std::string_view part) {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    if (line.find(part) != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

TEST_F(LinkTest, NewSocketStartsWithTheStateThenAPingAndConnectsOnThePong) {
  startWith(lockedState(7));
  ASSERT_EQ(session.tasks.size(), 1u);
  // The https base becomes wss and keeps its port, and the identifier goes into the path in lower
  // case.
  EXPECT_EQ(socket().url, "wss://relay.test:8443/v1/macs/" + link->mac().lowercased() + "/socket");
  EXPECT_TRUE(socket().resumed);
  ASSERT_EQ(socket().sent.size(), 2u);
  // The whole object is compared, so lockChallenge has to be present as null while the Mac is
  // locked; leaving it out would fail.
  EXPECT_EQ(
      nlohmann::json::parse(socket().sent[0]),
      (nlohmann::json{
          {"type", "state"}, {"challenge", challenge(7).base64URL()}, {"lockChallenge", nullptr}}));
  EXPECT_EQ(socket().sent[1], "ping");
  // Sending the state and the ping is not enough to count as connected; that takes the pong.
  EXPECT_EQ(link->connection(), Connection::connecting());
  answerPings();
  EXPECT_EQ(link->connection(), Connection::connected());
  EXPECT_THAT(relayLog(),
              ElementsAre("connecting, reason=launch",
                          "state sent, challenge=" + challenge(7).base64URL().substr(0, 8) +
                              " lockChallenge=null",
                          "connected"));
}

TEST_F(LinkTest, LossesBackOffAndAPongResetsTheCount) {
  startWith(lockedState(7));
  // Losses without a connected phase between them wait ever longer, up to 30 seconds.
  const std::vector<std::int64_t> expected{0, 1, 2, 4, 8, 16, 30, 30};
  for (std::size_t loss = 0; loss < expected.size(); ++loss) {
    const std::size_t sockets = session.tasks.size();
    socket().end(4000, "closed");
    run();
    EXPECT_EQ(containing(relayLog(), "disconnected: ").back(),
              fmt::format("disconnected: The relay closed the connection (code 4000). Retrying in "
                          "{} s.",
                          expected[loss]));
    if (expected[loss] > 0) {
      EXPECT_EQ(link->connection(),
                Connection::waiting("The relay closed the connection (code 4000)."));
      // Stops 1 ms short of the delay and then takes the last step: for 4 s, nothing may happen at
      // 3999 ms and the new socket must exist at 4000 ms. A delay of 0 s needs no advance, as
      // run() alone brings the new socket.
      advance(std::chrono::seconds(expected[loss]) - std::chrono::milliseconds(1));
      EXPECT_EQ(session.tasks.size(), sockets) << "reconnected before the delay";
      advance(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(session.tasks.size(), sockets + 1) << "loss " << loss;
    EXPECT_EQ(link->connection(), Connection::connecting());
  }
  EXPECT_EQ(containing(relayLog(), "connecting, reason=").back(), "connecting, reason=retry");
  // The pong ends the series of losses, so the next wait is 0 s again instead of 30 s. Code 0
  // means that the connection broke without a close code, and the log then gives the description
  // instead of a code.
  answerPings();
  socket().end(0, "The network connection was lost.");
  run();
  EXPECT_EQ(containing(relayLog(), "disconnected: ").back(),
            "disconnected: The network connection was lost. Retrying in 0 s.");
  // Every replaced socket was closed with "going away".
  for (std::size_t i = 0; i + 1 < session.tasks.size(); ++i) {
    EXPECT_THAT(session.tasks[i]->cancelCodes, ElementsAre(1001));
  }
}

TEST_F(LinkTest, OnePingAtATimeAndAMissingPongReplacesTheSocket) {
  // The first ping goes out at 0 s and is answered at 4 s. The keep-alive pings at 5 s, counted
  // from the start and not from the pong, and at 10 s that second ping has gone unanswered for 5
  // seconds.
  startWith(lockedState(7));
  advance(4 * second);
  socket().arriveText("pong");  // 4 seconds late: still in time
  run();
  EXPECT_EQ(link->connection(), Connection::connected());
  advance(1 * second);  // the keep-alive pings again at 5 s
  EXPECT_EQ(std::count(socket().sent.begin(), socket().sent.end(), "ping"), 2);
  advance(5 * second);  // no pong: the next keep-alive does not ping twice, the time-out fires
  // The current socket is already the replacement, so the old one's pings are counted through
  // session.tasks. The wait is 0 s because the link had been connected before this loss.
  EXPECT_EQ(std::count(session.tasks[0]->sent.begin(), session.tasks[0]->sent.end(), "ping"), 2);
  EXPECT_EQ(session.tasks.size(), 2u);
  EXPECT_THAT(session.tasks[0]->cancelCodes, ElementsAre(1001));
  EXPECT_THAT(relayLog(),
              testing::Contains("disconnected: The relay did not answer within 5 seconds. "
                                "Retrying in 0 s."));
  // The new socket starts with the state again, although it did not change.
  ASSERT_FALSE(messages().empty());
  EXPECT_EQ(messages()[0]["type"], "state");
}

TEST_F(LinkTest, NetworkAndWakeReconnectOrPing) {
  startWith(lockedState(7));
  answerPings();
  path.pathChanged(true);  // connected: a ping
  run();
  EXPECT_EQ(std::count(socket().sent.begin(), socket().sent.end(), "ping"), 2);
  answerPings();
  // The first loss follows a connected phase and is retried at once. The second hits the new
  // socket before its pong, so it counts as the next in the series and waits 1 s.
  socket().end(0, "lost");
  run();
  advance(std::chrono::milliseconds(0));
  socket().end(0, "lost again");  // now waiting 1 s
  run();
  const std::size_t sockets = session.tasks.size();
  // Losing the network opens no socket; its return does so at once, without waiting for the rest
  // of the second.
  path.pathChanged(false);
  run();
  EXPECT_EQ(session.tasks.size(), sockets);
  path.pathChanged(true);
  run();
  EXPECT_EQ(session.tasks.size(), sockets + 1);
  EXPECT_EQ(containing(relayLog(), "connecting, reason=").back(), "connecting, reason=network");
  // Two seconds go past the 1 s retry but stay below the 5 s pong time-out, so neither a retry nor
  // a time-out may add a socket here.
  advance(2 * second);  // the cancelled retry does not connect again
  EXPECT_EQ(session.tasks.size(), sockets + 1);
  // The socket opened for the network has had no pong yet, and the wake replaces it instead of
  // pinging on it.
  wakes.wake();
  run();
  EXPECT_EQ(session.tasks.size(), sockets + 2);
  EXPECT_THAT(relayLog(), testing::Contains("connecting, reason=wake"));
}

TEST_F(LinkTest, FramesThatAreNotRelayMessagesAreDroppedAndTheSocketKept) {
  startWith(lockedState(7));
  // All three frames arrive before the loop runs and are read in this order. The pong comes last,
  // so the link can become connected only if it went on reading after both bad frames.
  socket().arrive({WebSocketMessage::Kind::other, ""});
  socket().arriveText("{\"type\":\"reset\"}");
  socket().arriveText("pong");
  run();
  EXPECT_EQ(session.tasks.size(), 1u);
  EXPECT_EQ(link->connection(), Connection::connected());
  const auto errors = containing(relayLog(), "ignored");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "ignored a message of an unknown kind");
  EXPECT_THAT(errors[1], HasSubstr("ignored a message that is not a relay message: "));
  EXPECT_THAT(errors[1], HasSubstr("type"));
}

TEST_F(LinkTest, AFloodOfBadFramesIsLoggedAFewLinesAMinuteAndSummedUp) {
  startWith(lockedState(7));
  answerPings();
  for (int frame = 0; frame < 1000; ++frame) {
    socket().arriveText("not json");
  }
  run();
  const auto firstMinute = containing(relayLog(), "ignored");
  // Of 1000 frames, 5 are logged and 995 are summed up below. The summary's number is written out,
  // so it has to change along with linesPerWindow.
  EXPECT_EQ(firstMinute.size(), std::size_t(RateLimitedLog::linesPerWindow));
  // The keep-alive writes the count of the rest once the minute is over.
  for (int ping = 0; ping < 12; ++ping) {
    advance(5 * second);
    answerPings();
  }
  EXPECT_THAT(
      containing(relayLog(), "ignored"),
      testing::Contains("ignored or refused 995 more messages within 60 s without logging each"));
  // A new minute writes its first lines again, and the socket was kept throughout.
  socket().arrive({WebSocketMessage::Kind::other, ""});
  run();
  EXPECT_EQ(containing(relayLog(), "ignored").back(), "ignored a message of an unknown kind");
  EXPECT_EQ(session.tasks.size(), 1u);
}

TEST_F(LinkTest, AFloodOfForgedRequestsSharesTheBadFramesFewLinesAMinute) {
  startWith(lockedState(7));
  answerPings();
  // The forged requests name the right challenge, so the key is the one thing wrong with them and
  // they fail as bad_signature.
  const SoftwareKey forger = *SoftwareKey::generate();
  socket().arriveText("not json");
  for (int forged = 0; forged < 100; ++forged) {
    socket().arriveText(request(Action::unlock, challenge(7), forger));
  }
  run();
  const auto sent = messages();
  // The limit holds for the log and not for the answers: all 100 forged requests get a result,
  // while the frame that is not JSON gets none.
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                          [](const nlohmann::json& m) { return m["type"] == "unlockResult"; }),
            100);
  // Both kinds of line draw on one allowance. One bad frame and 100 forged requests make 101
  // messages, of which 5 are logged and 96 are left for the summary.
  EXPECT_EQ(containing(relayLog(), "ignored").size() +
                containing(relayLog(), "outcome=bad_signature").size(),
            std::size_t(RateLimitedLog::linesPerWindow));
  for (int ping = 0; ping < 12; ++ping) {
    advance(5 * second);
    answerPings();
  }
  EXPECT_THAT(
      relayLog(),
      testing::Contains("ignored or refused 96 more messages within 60 s without logging each"));
  EXPECT_TRUE(model.stored().present()->state.lock().isLocked());
}

TEST_F(LinkTest, UnlockWithTheAnnouncedChallengeUnlocksAndAnnouncesOnce) {
  startWith(lockedState(7));
  answerPings();
  // A binary frame carries the request like a text frame.
  socket().arrive({WebSocketMessage::Kind::binary, request(Action::unlock, challenge(7), phone)});
  run();
  const auto sent = messages();
  // The first state from the start, the result, and a single new state after it. In that new state
  // the two challenges have swapped roles: challenge is null and lockChallenge is set.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1]["type"], "unlockResult");
  EXPECT_EQ(sent[1]["result"], "unlocked");
  EXPECT_EQ(sent[2]["type"], "state");
  EXPECT_EQ(sent[2]["challenge"], nullptr);
  EXPECT_EQ(sent[2]["lockChallenge"], announced(Action::lock).base64URL());
  EXPECT_FALSE(model.stored().present()->state.lock().isLocked());
  EXPECT_THAT(telemetry.events, ElementsAre(ProductEvent::unlockSucceeded()));
  const auto judged = containing(relayLog(), "unlock challenge=");
  ASSERT_EQ(judged.size(), 1u);
  // rfind with position 0 tests whether the line starts with the text. The milliseconds at its end
  // vary from run to run and are left out.
  EXPECT_EQ(
      judged[0].rfind(
          "unlock challenge=" + challenge(7).base64URL().substr(0, 8) + " outcome=unlocked ms=", 0),
      0u);
}

TEST_F(LinkTest, RequestReceivedJustBeforeTheSocketIsReplacedIsStillJudgedAndAnswered) {
  startWith(lockedState(7));
  answerPings();
  advance(5 * second);  // a ping that the relay will not answer
  // The request has arrived, but the pong time-out replaces the socket before it is handled.
  socket().arriveText(request(Action::unlock, challenge(7), phone));
  // Moves the clock without turning the main loop, unlike advance(), so the time-out is already
  // due when run() first gets to the request.
  clock.advance(5 * second);
  run();
  ASSERT_EQ(session.tasks.size(), 2u);
  EXPECT_TRUE(session.tasks[0]->isCancelled());
  EXPECT_FALSE(model.stored().present()->state.lock().isLocked());
  EXPECT_FALSE(containing(relayLog(), "unlock challenge=").empty());
  // The answer goes out on the socket that took the old one's place.
  std::vector<std::string> kinds;
  // messages() reads the new socket, so all three were sent there: the state while still locked,
  // then the result, then the state after the unlock.
  for (const auto& message : messages()) {
    kinds.push_back(message["type"].get<std::string>() +
                    (message.contains("result") ? "=" + message["result"].get<std::string>() : ""));
  }
  EXPECT_THAT(kinds, ElementsAre("state", "unlockResult=unlocked", "state"));
}

TEST_F(LinkTest, ResultWithoutASocketIsDroppedWithALogLineAndTheStateTellsTheRest) {
  startWith(lockedState(7));
  answerPings();
  // Holds the store's completions, so the unlock is still under way while the socket is lost.
  store.holdCompletions();
  socket().arriveText(request(Action::unlock, challenge(7), phone));
  run();
  // Two losses in a row: the link waits a second before the next socket.
  socket().end(0, "lost");
  run();
  socket().end(0, "lost again");
  run();
  ASSERT_EQ(link->connection().kind(), Connection::Case::waiting);
  // Letting one completion go may start another store operation, so this repeats until none is
  // held.
  while (store.heldCompletions() > 0) {
    store.releaseCompletion();
    run();
  }
  EXPECT_THAT(relayLog(), testing::Contains("result not sent, request=unlock challenge=" +
                                            challenge(7).base64URL().substr(0, 8) +
                                            ": not connected to the relay"));
  EXPECT_FALSE(containing(relayLog(), "outcome=unlocked").empty());
  advance(1 * second);
  // The three sockets are the first one, the one opened at once after the first loss, and the one
  // opened after the 1 s wait. The last carries a single message, the state: the dropped result is
  // not sent later, and the null challenge shows that the unlock went through.
  ASSERT_EQ(session.tasks.size(), 3u);
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0]["challenge"], nullptr);
}

// One request that must be refused. paired and locked describe the Mac before the request, and
// both must be unchanged after it. otherKey signs with a key that was not paired, and
// otherChallenge signs over challenge 9 although the state holds 7. outcome is the word expected
// in the log, and name becomes the end of the test's name.
struct Refused {
  const char* name;
  bool paired;
  bool locked;
  Action action;
  bool otherKey;
  bool otherChallenge;
  const char* outcome;
};

class RefusedRequest : public LinkTest, public testing::WithParamInterface<Refused> {};

TEST_P(RefusedRequest, IsAnsweredRefusedAndChangesNothing) {
  const Refused& row = GetParam();
  startWith(row.locked ? lockedState(7) : unlockedState(7), row.paired);
  answerPings();
  const SoftwareKey other = *SoftwareKey::generate();
  const Challenge signedOver = row.otherChallenge ? challenge(9) : challenge(7);
  socket().arriveText(request(row.action, signedOver, row.otherKey ? other : phone));
  run();
  const auto sent = messages();
  // The state from the start and the refusal. No new state follows, since nothing changed.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["result"], "refused");
  EXPECT_EQ(model.stored().present()->state.lock().isLocked(), row.locked);
  EXPECT_EQ(link->isPaired(), row.paired);
  EXPECT_FALSE(containing(relayLog(), std::string("outcome=") + row.outcome).empty())
      << testing::PrintToString(relayLog());
  // A refused unlock or lock is reported with its reason; unpairing reports nothing.
  if (row.action == Action::unpair) {
    EXPECT_TRUE(telemetry.events.empty());
  } else {
    ASSERT_EQ(telemetry.events.size(), 1u);
    EXPECT_EQ(telemetry.events[0].name(),
              row.action == Action::unlock ? "unlock_failed" : "lock_failed");
    // Telemetry uses the log's word as the reason, except that no_phone is reported as
    // no_phone_paired.
    EXPECT_EQ(telemetry.events[0].properties().at("reason"),
              std::string(row.outcome) == "no_phone" ? "no_phone_paired" : row.outcome);
  }
}

// Each row is built to fail for the reason in its last field. In StaleChallenge the state holds
// challenge 7 and the request is signed over 9; in LockWhileLocked challenge 7 is the state's own,
// but it is good for unlocking and not for locking. GoogleTest needs the names to be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedRequest,
    testing::Values(
        Refused{"NoPhone", false, true, Action::unlock, false, false, "no_phone"},
        Refused{"StaleChallenge", true, true, Action::unlock, false, true, "challenge_mismatch"},
        // The lock challenge of an unlocked Mac is no unlock challenge.
        Refused{"UnlockWhileUnlocked", true, false, Action::unlock, false, false,
                "challenge_mismatch"},
        Refused{"LockWhileLocked", true, true, Action::lock, false, false, "challenge_mismatch"},
        Refused{"OtherKey", true, true, Action::unlock, true, false, "bad_signature"},
        Refused{"UnpairSignedForLock", true, false, Action::unpair, true, false, "bad_signature"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkTest, UnpairOnAnUnlockedMacForgetsThePhoneWithoutTheModel) {
  startWith(unlockedState(7));
  answerPings();
  // Starting may have saved already, so the count is taken here and compared after the request.
  const int saves = store.saves;
  socket().arriveText(request(Action::unpair, challenge(7), phone));
  run();
  EXPECT_EQ(messages().back()["result"], "unpaired");
  EXPECT_FALSE(link->isPaired());
  EXPECT_FALSE(defaults->contains("vantry.phoneKey"));
  EXPECT_EQ(store.saves, saves);
}

TEST_F(LinkTest, UnpairOnALockedMacKeepsThePhoneWhenTheUnlockIsNotSaved) {
  startWith(lockedState(7));
  answerPings();
  // Unpairing a locked Mac has to save an unlocked state first, and the phone is forgotten after
  // that. The other way round, a failed save would leave the Mac locked with no paired phone to
  // unlock it.
  store.failNextSave("disk full");
  socket().arriveText(request(Action::unpair, challenge(7), phone));
  run();
  EXPECT_EQ(messages()[1]["result"], "refused");
  EXPECT_TRUE(link->isPaired());
  EXPECT_FALSE(containing(relayLog(), "unpair challenge=").empty());
  EXPECT_FALSE(containing(relayLog(), "outcome=not_saved").empty());
}

TEST_F(LinkTest, TwoUnlocksAtOnceGiveOneStateAfterBoth) {
  startWith(lockedState(7));
  answerPings();
  // Holding the completions keeps the first unlock unsaved while the second request is read, so
  // both are signed over a challenge that still counts.
  store.holdCompletions();
  socket().arriveText(request(Action::unlock, challenge(7), phone));
  socket().arriveText(request(Action::unlock, challenge(7), phone));
  run();
  while (store.heldCompletions() > 0) {
    store.releaseCompletion();
    run();
  }
  run();
  std::vector<std::string> kinds;
  for (const auto& message : messages()) {
    kinds.push_back(message["type"].get<std::string>() +
                    (message.contains("result") ? "=" + message["result"].get<std::string>() : ""));
  }
  // The second is checked while the first is being saved, then refused by the state's rules.
  EXPECT_THAT(kinds,
              ElementsAre("state", "unlockResult=unlocked", "unlockResult=refused", "state"));
}

TEST_F(LinkTest, LockThatFindsTheMacAlreadyLockedCountsAsLocked) {
  startWith(unlockedState(7));
  answerPings();
  // Another process has locked the Mac, and the model has not read it yet.
  store.stored = configured(lockedState(8));
  // Signed over challenge 7, which the model still holds, so the request passes the link's check.
  // The locked state with challenge 8 is found when the change is applied to the store.
  socket().arriveText(request(Action::lock, challenge(7), phone));
  run();
  EXPECT_EQ(messages()[1]["result"], "locked");
  EXPECT_FALSE(containing(relayLog(), "outcome=already locked").empty());
  // The phone is told that the Mac is locked, but this request did not lock it, so neither a
  // success nor a failure is reported.
  EXPECT_TRUE(telemetry.events.empty());
}

TEST_F(LinkTest, PairingNeedsAnOpenCodeAndUsesItOnce) {
  startWith(unlockedState(7), false);
  answerPings();
  const SoftwareKey key = *SoftwareKey::generate();
  // The proof is made from the code's secret, this Mac's identifier and the phone's public key, so
  // a frame made with another secret does not pass.
  auto pairFrame = [&](const PairingSecret& secret) {
    const auto proof = PairingProof::make(secret, link->mac(), key.publicKey());
    return RelayMessage::pair(key.publicKey(), proof).encoded();
  };
  socket().arriveText(pairFrame(PairingSecret::random()));
  run();
  link->beginPairing();
  const PairingSession opened = *link->pairing();
  link->beginPairing();  // keeps the shown code
  EXPECT_EQ(*link->pairing(), opened);
  const auto& code = std::get<PairingSession::Waiting>(opened.state()).code;
  EXPECT_EQ(code.macName(), "Studio");
  // Four frames give four outcomes in the log. The one sent before any code was open gives
  // no_code; a wrong secret gives bad_proof and leaves the code open; the right one pairs and uses
  // the code up; sending it again gives no_code.
  socket().arriveText(pairFrame(PairingSecret::random()));
  socket().arriveText(pairFrame(code.secret()));
  socket().arriveText(pairFrame(code.secret()));
  run();
  EXPECT_THAT(containing(relayLog(), "pair outcome="),
              ElementsAre("pair outcome=no_code", "pair outcome=bad_proof", "pair outcome=paired",
                          "pair outcome=no_code"));
  EXPECT_TRUE(link->isPaired());
  EXPECT_EQ(defaults->value("vantry.phoneKey").toString().toStdString(),
            Base64URL::encode(key.publicKey()));
  link->beginPairing();  // after a pairing: a new code
  EXPECT_NE(*link->pairing(), opened);
}

TEST_F(LinkTest, LockingEndsAnOpenPairing) {
  startWith(unlockedState(7));
  answerPings();
  // A code can be opened although a phone is paired already; the lock is what ends it. While the
  // Mac stays locked, beginPairing opens no new one.
  link->beginPairing();
  ASSERT_TRUE(link->pairing());
  socket().arriveText(request(Action::lock, challenge(7), phone));
  run();
  EXPECT_FALSE(link->pairing());
  EXPECT_THAT(relayLog(), testing::Contains("pairing ended, refusal=locked"));
  link->beginPairing();
  EXPECT_FALSE(link->pairing());
}

TEST_F(LinkTest, StoredIdentityIsReadInEitherCaseAndBadKeysLeaveTheLinkUnpaired) {
  const std::string upper = "4B1D0C2E-AAAA-4BBB-8CCC-DDDDEEEEFFFF";
  defaults->setValue("vantry.macID", QString::fromStdString(upper));
  defaults->setValue("vantry.phoneKey", "not-a-key");
  // The link is made but not started, because the identity and the key are read when it is
  // constructed. The upper-case identifier is accepted and left as it is in the settings, and so
  // is the unreadable key.
  makeLink();
  EXPECT_EQ(link->mac().lowercased(), "4b1d0c2e-aaaa-4bbb-8ccc-ddddeeeeffff");
  EXPECT_EQ(defaults->value("vantry.macID").toString().toStdString(), upper);
  EXPECT_FALSE(link->isPaired());
  EXPECT_EQ(defaults->value("vantry.phoneKey").toString(), "not-a-key");

  defaults->setValue("vantry.macID", "{not a uuid}");
  makeLink();
  // An identifier that cannot be read is replaced by another, which is saved in lower case.
  EXPECT_EQ(defaults->value("vantry.macID").toString().toStdString(), link->mac().lowercased());
}

TEST_F(LinkTest, StandInTakesThePlaceOfAMissingChallengeForThisRunOnly) {
  startWith(VantryState::failClosed());
  answerPings();
  // The state that fails closed has no challenge of its own, so the one to sign is taken from the
  // link's first message.
  const auto standIn = *Challenge::fromBase64URL(messages()[0]["challenge"].get<std::string>());
  socket().arriveText(request(Action::unlock, standIn, phone));
  run();
  EXPECT_EQ(messages()[1]["result"], "unlocked");

  // The next run has another stand-in: a request signed over this one is stale.
  link.reset();
  makeLink();
  link->start();
  run();
  answerPings();
  socket().arriveText(request(Action::unlock, standIn, phone));
  run();
  EXPECT_FALSE(containing(relayLog(), "outcome=challenge_mismatch").empty());
}

TEST_F(LinkTest, WithoutAUsableRelayURLTheLinkWaitsAndSaysWhy) {
  // startWith would make the link with the usable URL, so its steps are repeated here. No socket
  // is ever asked for, which rules out socket() and messages() in the checks.
  store.stored = configured(lockedState(7));
  model.start();
  settle();
  makeLink("http://relay.test");
  link->start();
  run();
  EXPECT_TRUE(session.tasks.empty());
  EXPECT_EQ(link->connection().kind(), Connection::Case::waiting);
  EXPECT_THAT(relayLog().back(), HasSubstr("\"http://relay.test\" is not an https URL"));
}

TEST_F(LinkTest, EveryTaskEndsWithTheLink) {
  startWith(lockedState(7));
  answerPings();
  socket().arriveText(request(Action::unlock, challenge(7), phone));
  run();
  // Shows that there are tasks to end; without any, the checks below would prove nothing.
  EXPECT_GT(link->runningTasks(), 0u);
  link.reset();
  run();
  // No loop, time-out or send is left waiting, and nothing but the session holds the socket.
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_THAT(session.tasks.back()->cancelCodes, ElementsAre(1001));
  // The one owner left is the session's own list. A task still waiting on the socket would hold
  // another reference.
  EXPECT_EQ(session.tasks.back().use_count(), 1);
}

}  // namespace
}  // namespace vantry
