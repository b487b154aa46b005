#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <memory>
#include <nlohmann/json.hpp>

#include "VantryCore/Base64URL.hpp"
#include "VantryCore/ChangeSignature.hpp"
#include "Vantrykey/RelayLink/RelayLink.hpp"
#include "tests/Support/VirtualClock.hpp"
#include "tests/Vantrykey/ModelFixture.hpp"
#include "tests/VantrykeyRelay/FakeSystemEvents.hpp"
#include "tests/VantrykeyRelay/FakeWebSocket.hpp"
#include "tools/phone/SoftwareKey.hpp"

namespace vantry {

inline const std::string relayURL = "https://relay.test:8443";

// A relay link on a model with a fake store, a fake socket and virtual time; the phone's key and
// the user defaults are real.
class LinkTest : public ModelTest {
 protected:
  QTemporaryDir folder;
  std::unique_ptr<QSettings> defaults =
      std::make_unique<QSettings>(folder.filePath("defaults.ini"), QSettings::IniFormat);
  VirtualClock clock;
  FakeWebSocketSession session;
  FakeNetworkPathMonitor path;
  FakeWakeNotifier wakes;
  SoftwareKey phone = *SoftwareKey::generate();
  std::unique_ptr<RelayLink> link;

  // The link's last tasks end on the main loop once it is gone: let them, and the model's chain.
  void TearDown() override {
    link.reset();
    settle();
  }

  void makeLink(std::string url = relayURL) {
    link = std::make_unique<RelayLink>(
        model,
        RelayLink::Platform{clock, session, path, wakes, *defaults,
                            [] { return std::optional<std::string>("Studio"); },
                            [] { return TimePoint(700000000.0); }},
        std::move(url), telemetry.channel(), log);
  }

  // A started model on a stored state, and a started link.
  void startWith(std::optional<VantryState> state, bool paired = true) {
    store.stored = configured(state);
    if (paired) {
      defaults->setValue("vantry.phoneKey",
                         QString::fromStdString(Base64URL::encode(phone.publicKey())));
    }
    model.start();
    settle();
    makeLink();
    link->start();
    run();
  }

  // Runs the main loop until what is under way now has run (without waiting for the model's
  // chain, which a test may hold).
  void run() {
    for (int round = 0; round < 40; ++round) {
      QCoreApplication::processEvents();
    }
  }
  void advance(Clock::Duration duration) {
    clock.advance(duration);
    run();
  }

  FakeWebSocketTask& socket() { return session.current(); }
  void answerPings() {
    socket().arriveText("pong");
    run();
  }
  // The JSON messages the link sent on the current socket, without the pings.
  std::vector<nlohmann::json> messages() {
    std::vector<nlohmann::json> found;
    for (const auto& text : socket().sent) {
      if (text != "ping") {
        found.push_back(nlohmann::json::parse(text));
      }
    }
    return found;
  }
  std::vector<std::string> relayLog() const { return log->messages("relay"); }

  // A request of the phone, signed over the challenge with the given key.
  std::string request(ChangeSignature::Action action, const Challenge& c, const SoftwareKey& key) {
    const auto signature = *key.sign(ChangeSignature::signedBytes(action, link->mac(), c));
    nlohmann::json body{{"type", ChangeSignature::to_string(action)},
                        {"challenge", c.base64URL()},
                        {"signature", Base64URL::encode(signature)}};
    return body.dump();
  }
  Challenge announced(ChangeSignature::Action action) const {
    return *model.stored().present()->state.lock().announced(Challenge::random()).challenge(action);
  }
};

inline VantryState lockedState(std::uint8_t fill) {
  return std::get<VantryState>(VantryState::initial().applying(Edit::lock(1.0, challenge(fill))));
}
inline VantryState unlockedState(std::uint8_t fill) {
  return VantryState(Lock::unlocked(challenge(fill)), Blocklist::defaults(), false);
}

}  // namespace vantry
