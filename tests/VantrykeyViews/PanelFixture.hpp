#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <memory>
#include <optional>

#include "VantryCore/Base64URL.hpp"
#include "VantryCore/ChangeSignature.hpp"
#include "VantryCore/StateRecord.hpp"
#include "Vantrykey/PairingPresenter.hpp"
#include "Vantrykey/PanelPresenter.hpp"
#include "Vantrykey/RelayLink/RelayLink.hpp"
#include "Vantrykey/Updates.hpp"
#include "Vantrykey/VantryModel.hpp"
#include "tests/Support/RecordingLogSink.hpp"
#include "tests/Vantrykey/FakeFilterConfigurationStore.hpp"
#include "tests/Vantrykey/FakeSystemExtensionManager.hpp"
#include "tests/VantrykeyRelay/FakeWebSocket.hpp"
#include "tests/VantrykeyViews/ViewHarness.hpp"
#include "tools/phone/SoftwareKey.hpp"

namespace vantry {

// A network that never changes and a computer that never sleeps.
class QuietSystem final : public NetworkPathMonitor, public WakeNotifier {
 public:
  Observation start(std::function<void(bool)>) override { return {}; }
  Observation observeWake(std::function<void()>) override { return {}; }
};

// The panel and the pairing view on a real model, link and update component, with the filter
// configuration, the relay and the user defaults faked so each test can set the state it needs.
// The relay cannot be reached unless a test clears relay.unreachable before start.
class PanelFixture : public testing::Test {
 public:  // scenes of the screenshot run set the state too
  PanelFixture() { relay.unreachable = "Could not connect to the server."; }

  ViewHarness views;
  FakeFilterConfigurationStore store;
  FakeSystemExtensionManager extensions;
  std::shared_ptr<RecordingLogSink> log = std::make_shared<RecordingLogSink>();
  VantryModel model{store, nullptr, extensions, {}, log};
  QTemporaryDir home;
  QSettings defaults{home.filePath("defaults.ini"), QSettings::IniFormat};
  FakeWebSocketSession relay;
  QuietSystem system;
  std::unique_ptr<RelayLink> link;
  Updates updates{views.time, [] { return false; }, {}, log};
  std::unique_ptr<PanelPresenter> panel;
  std::unique_ptr<PairingPresenter> pairing;
  int pairingRequests = 0;
  SoftwareKey phone = *SoftwareKey::generate();

  // The stored state (none: no filter configuration), whether a phone is paired, and whether
  // the link is started (it then finds the relay unreachable and waits, or connects to a
  // reachable one).
  void start(std::optional<VantryState> state, bool paired = false, bool linkStarted = false,
             bool isEnabled = true) {
    if (state) {
      FilterProviderConfiguration configuration;
      configuration.filterSockets = true;
      configuration.filterDataProviderBundleIdentifier = "com.korvane.vantrykey.filter";
      configuration.vendorConfiguration = StateRecord::writing(*state, std::nullopt);
      store.stored = {configuration, "Vantrykey", isEnabled};
    }
    if (paired) {
      const PublicKeyBytes key = phone.publicKey();
      defaults.setValue("vantry.phoneKey",
                        QString::fromStdString(Base64URL::encode(Bytes(key.begin(), key.end()))));
    }
    link = std::make_unique<RelayLink>(
        model,
        RelayLink::Platform{views.time, relay, system, system, defaults,
                            [] { return std::optional<std::string>("Studio Mac"); }},
        "https://127.0.0.1:9", TelemetryChannel{}, log);
    panel = std::make_unique<PanelPresenter>(
        model, *link, updates, extensions, [this] { ++pairingRequests; },
        std::optional<std::string>("Studio Mac"));
    model.start();
    if (linkStarted) {
      link->start();
    }
    settle();
  }

  // The pairing window opens, as the shell opens it.
  QQuickItem* showPairingView() {
    pairing = std::make_unique<PairingPresenter>(*link, model);
    pairing->open();
    return views.load("PairingView", {{"pairing", QVariant::fromValue(pairing.get())}});
  }

  QQuickItem* showPanel() {
    return views.load("VantryPanel", {{"panel", QVariant::fromValue(panel.get())}});
  }

  // The phone pairs: a pair request with its key and a proof made from the open session's code
  // arrives through the reachable relay.
  void pairPhone();
  // The paired phone asks for a change through the reachable relay, signed over the challenge
  // the stored lock announces for it.
  void phoneAsks(ChangeSignature::Action action);

  // Runs the main loop until the model's chain is empty, including loads that saves cause.
  // Out of line: g++ 12 mislinks a coroutine frame of an inline function used by two files.
  void settle();

  void TearDown() override {
    settle();
    views.load("StatusDot");  // drops the views before the objects they show
    // A link that reached the relay still waits on its socket: once it is gone, let the
    // cancelled socket's completion end that wait on the main loop.
    pairing.reset();
    panel.reset();
    link.reset();
    settle();
  }

  // The visible items of the panel with this object name.
  QList<QQuickItem*> shown(const QString& objectName) const {
    QList<QQuickItem*> items;
    for (QQuickItem* item : views.findAll(objectName)) {
      if (item->isVisible()) {
        items.append(item);
      }
    }
    return items;
  }
  QString textOf(const QString& objectName) const {
    QQuickItem* item = views.find(objectName);
    return item ? item->property("text").toString() : QString("<no %1>").arg(objectName);
  }
  bool isShown(const QString& objectName) const { return !shown(objectName).isEmpty(); }
};

inline Domain domain(std::string_view name) { return *Domain::make(name); }

inline VantryState stateWith(bool locked, const std::vector<std::string_view>& sites,
                             bool blocksAgents = false) {
  std::vector<Domain> domains;
  for (std::string_view site : sites) {
    domains.push_back(domain(site));
  }
  Blocklist list(std::move(domains));
  return VantryState(locked ? Lock::locked(0, Challenge::random()) : Lock::unlocked(std::nullopt),
                     list, blocksAgents);
}

}  // namespace vantry
