/*
 * Runs a relay link against the model and phone key store from ModelAndFilter, with a socket and a
 * clock that live in memory. A request is signed with the test phone's key, put on the current
 * socket as JSON and judged on the main loop, so the helpers poll the frames sent on that socket
 * until the expected one turns up. One fixture stores the key with the service before the link
 * starts. The other leaves it in QSettings, and its tests start the link once the lock state is
 * the one they need.
 */
#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>

#include "VantryCore/Base64URL.hpp"
#include "VantryCore/ChangeSignature.hpp"
#include "VantryStore/ServicePhoneKeyStore.hpp"
#include "Vantrykey/RelayLink/RelayLink.hpp"
#include "tests/Support/VirtualClock.hpp"
#include "tests/VantryCore/PhoneSigner.hpp"
#include "tests/VantrykeyIntegration/ModelAndFilter.hpp"
#include "tests/VantrykeyRelay/FakeSystemEvents.hpp"
#include "tests/VantrykeyRelay/FakeWebSocket.hpp"

namespace vantry {
namespace {

using Action = ChangeSignature::Action;

// The relay link on the model and the phone key store of the store service that the filter
// process keeps, with the relay's socket in memory: the phone's requests pass the link's checks
// and then the service's own.
class RelayLinkOnStoreService : public ModelAndFilter {
 protected:
  RelayLinkOnStoreService() : ModelAndFilter(Keeper::service) {}

  QTemporaryDir folder;
  QSettings defaults{folder.filePath("defaults.ini"), QSettings::IniFormat};
  VirtualClock clock;
  FakeWebSocketSession session;
  FakeNetworkPathMonitor path;
  FakeWakeNotifier wakes;
  testing::PhoneSigner phone;
  MacID mac{MacID::UUID{0x51, 0x7a}};
  std::unique_ptr<ServicePhoneKeyStore> keys;
  // Declared last, so it is destroyed before the clock, session, settings and key store handed to
  // it.
  std::unique_ptr<RelayLink> link;

  // Paired before the link starts, as after an earlier run.
  void SetUp() override {
    ModelAndFilter::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the lines below would go on with a half-made fixture.
    if (HasFatalFailure()) {
      return;
    }
    keys = std::make_unique<ServicePhoneKeyStore>(socket, log);
    ASSERT_TRUE(keys->store(mac, phone.publicKey()));
    startLink();
  }

  void startLink() {
    // Still empty in the derived fixture, whose SetUp makes no key store; otherwise the one made
    // in SetUp is kept.
    if (!keys) {
      keys = std::make_unique<ServicePhoneKeyStore>(socket, log);
    }
    link = std::make_unique<RelayLink>(
        *model,
        RelayLink::Platform{
            .clock = clock,
            .session = session,
            .pathMonitor = path,
            .wake = wakes,
            .defaults = defaults,
            .localizedHostName = [] { return std::optional<std::string>("Studio"); },
            .phoneKeys = keys.get()},
        "https://relay.test:8443", telemetry.channel(), log);
    link->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return session.current().resumed; }, timeout));
    // Answers the link's first ping, which makes it count as connected.
    session.current().arriveText("pong");
  }

  // The link's last tasks end on the main loop once it is gone.
  void TearDown() override {
    link.reset();
    QCoreApplication::processEvents();
    ModelAndFilter::TearDown();
  }

  void phoneSends(Action action, const Challenge& challenge) {
    // The identifier is part of the signed bytes but not of the JSON, so the link has to check the
    // signature with its own identifier, which must equal mac.
    const auto signature = phone.sign(ChangeSignature::signedBytes(action, mac, challenge));
    const nlohmann::json body{{"type", ChangeSignature::to_string(action)},
                              {"challenge", challenge.base64URL()},
                              {"signature", Base64URL::encode(signature)}};
    session.current().arriveText(body.dump());
  }

  // The challenge of the first locked state the link announced, once it has announced one.
  std::optional<Challenge> firstLockedAnnouncement() {
    std::optional<Challenge> found;
    QTest::qWaitFor(
        [&] {
          // A ping is not JSON and would make parse throw, so it is read as an empty object. A
          // state with a null challenge is passed over, and on a time-out the result stays empty.
          for (const auto& text : session.current().sent) {
            const auto message =
                text == "ping" ? nlohmann::json::object() : nlohmann::json::parse(text);
            if (message.value("type", "") == "state" && message["challenge"].is_string()) {
              found = Challenge::fromBase64URL(message["challenge"].get<std::string>());
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }

  // Searches the frames sent on the current socket from the first one on, so a result that was
  // already sent counts again. A message without a result reads as an empty string, so the result
  // asked for must not be empty.
  bool answered(std::string_view result) {
    return QTest::qWaitFor(
        [&] {
          for (const auto& text : session.current().sent) {
            if (text != "ping" && nlohmann::json::parse(text).value("result", "") == result) {
              return true;
            }
          }
          return false;
        },
        timeout);
  }
};

TEST_F(RelayLinkOnStoreService, ThePhonesUnlockAndUnpairPassTheServicesOwnCheck) {
  EXPECT_EQ(link->mac(), mac) << "the link signs under another identifier than the service's";
  EXPECT_TRUE(link->isPaired());
  const auto named = Challenge::random();
  ASSERT_TRUE(perform(Edit::lock(700000000.0, named)));
  // What the link announces is the service's challenge, which the phone then signs.
  const auto challenge = firstLockedAnnouncement();
  ASSERT_TRUE(challenge);
  EXPECT_NE(*challenge, named);
  EXPECT_EQ(challenge, modelState()->lock().challenge());

  phoneSends(Action::unlock, *challenge);
  EXPECT_TRUE(answered("unlocked"));
  EXPECT_TRUE(filter.waitForLine(stateLine("stored", false, 3)));

  drain();
  // Read again after the unlock, because the unpair request has to be signed over the challenge of
  // the state that holds now.
  const auto lockChallenge = modelState()->lock().challenge();
  ASSERT_TRUE(lockChallenge);
  phoneSends(Action::unpair, *lockChallenge);
  EXPECT_TRUE(answered("unpaired"));
  EXPECT_FALSE(link->isPaired());
  EXPECT_FALSE(keys->load().phoneKey) << "the service still holds the phone's key";
}

// An application that kept the phone's key in its own settings before the service kept it.
class SettingsKeyOnStoreService : public RelayLinkOnStoreService {
 protected:
  // Calls ModelAndFilter's SetUp and not the parent's, which would store the key with the service
  // and start the link.
  void SetUp() override {
    ModelAndFilter::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    defaults.setValue("vantry.macID", QString::fromStdString(mac.lowercased()));
    defaults.setValue("vantry.phoneKey",
                      QString::fromStdString(Base64URL::encode(phone.publicKey())));
    defaults.sync();
  }

  bool settingsHoldTheKey() { return defaults.contains("vantry.phoneKey"); }
};

TEST_F(SettingsKeyOnStoreService, WhileUnlockedTheKeyIsCarriedToTheService) {
  startLink();
  ASSERT_TRUE(QTest::qWaitFor([&] { return link->isPaired(); }, timeout));
  EXPECT_EQ(keys->load().phoneKey, phone.publicKey());
  EXPECT_EQ(keys->load().mac, mac);
  EXPECT_FALSE(settingsHoldTheKey());

  // The carried key unlocks through the service's own check.
  ASSERT_TRUE(perform(Edit::lock(700000000.0, Challenge::random())));
  phoneSends(Action::unlock, *modelState()->lock().challenge());
  EXPECT_TRUE(answered("unlocked"));
}

TEST_F(SettingsKeyOnStoreService, WhileLockedItIsRefusedAndTheUserToldWhy) {
  // Locked before the link starts, so the attempt to carry the key over meets a locked state. The
  // failure shows up later on the main loop, hence the wait.
  ASSERT_TRUE(perform(Edit::lock(700000000.0, Challenge::random())));
  startLink();
  ASSERT_TRUE(QTest::qWaitFor([&] { return model->lastFailure().has_value(); }, timeout));
  EXPECT_NE(model->lastFailure()->find("cannot be carried over while this computer is locked"),
            std::string::npos)
      << *model->lastFailure();
  EXPECT_FALSE(link->isPaired());
  EXPECT_FALSE(keys->load().phoneKey);
  EXPECT_TRUE(settingsHoldTheKey()) << "the key was dropped although it could not be carried";
}

}  // namespace
}  // namespace vantry
