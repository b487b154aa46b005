#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <memory>
#include <optional>

#include "Platform/Log/RecordingLogSink.hpp"
#include "VantryCore/Base64URL.hpp"
#include "VantryCore/StateRecord.hpp"
#include "Vantrykey/PairingPresenter.hpp"
#include "Vantrykey/PanelPresenter.hpp"
#include "Vantrykey/RelayLink.hpp"
#include "Vantrykey/Updates.hpp"
#include "Vantrykey/VantryModel.hpp"
#include "tests/Vantrykey/FakeFilterConfigurationStore.hpp"
#include "tests/Vantrykey/FakeSystemExtensionManager.hpp"
#include "tests/VantrykeyViews/ViewHarness.hpp"

namespace vantry {

// A relay that cannot be reached: every socket fails at once, as one to a stopped relay does.
class UnreachableRelay final : public WebSocketSession {
  class Task final : public WebSocketTask {
   public:
    void resume() override {}
    QCoro::Task<std::optional<WebSocketFailure>> send(std::string) override {
      co_return WebSocketFailure{"Could not connect to the server."};
    }
    QCoro::Task<WebSocketReceived> receive() override {
      co_return WebSocketFailure{"Could not connect to the server."};
    }
    void cancel(int) override {}
    int closeCode() const override { return 0; }
  };

 public:
  std::shared_ptr<WebSocketTask> webSocketTask(const std::string&) override {
    return std::make_shared<Task>();
  }
};

// A network that never changes and a computer that never sleeps.
class QuietSystem final : public NetworkPathMonitor, public WakeNotifier {
 public:
  Observation start(std::function<void(bool)>) override { return {}; }
  Observation observeWake(std::function<void()>) override { return {}; }
};

// The panel and the pairing view on a real model, link and update component, with the filter
// configuration, the relay and the user defaults faked so each test can set the state it needs.
class PanelFixture : public testing::Test {
 public:  // scenes of the screenshot run set the state too
  // The P-256 base point: a valid public key for a paired phone.
  static Bytes phoneKey() {
    return *Base64URL::decode(
        "BGsX0fLhLEJH-Lzm5WOkQPJ3A32BLeszoPShOUXYmMKWT-NC4v4af5uO5-tKfA-eFivOM1drMV7Oy7ZAaDe_UfU");
  }

  ViewHarness views;
  FakeFilterConfigurationStore store;
  FakeSystemExtensionManager extensions;
  std::shared_ptr<RecordingLogSink> log = std::make_shared<RecordingLogSink>();
  VantryModel model{store, extensions, {}, log};
  QTemporaryDir home;
  QSettings defaults{home.filePath("defaults.ini"), QSettings::IniFormat};
  UnreachableRelay relay;
  QuietSystem system;
  std::unique_ptr<RelayLink> link;
  Updates updates{views.time, [] { return false; }, {}, log};
  std::unique_ptr<PanelPresenter> panel;
  std::unique_ptr<PairingPresenter> pairing;
  int pairingRequests = 0;

  // The stored state (none: no filter configuration), whether a phone is paired, and whether
  // the link is started (it then finds the relay unreachable and waits).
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
      defaults.setValue("vantry.phoneKey", QString::fromStdString(Base64URL::encode(phoneKey())));
    }
    link = std::make_unique<RelayLink>(
        model,
        RelayLink::Platform{views.time, relay, system, system, defaults,
                            [] { return std::optional<std::string>("Studio Mac"); }},
        "https://127.0.0.1:9", TelemetryChannel{}, log);
    panel = std::make_unique<PanelPresenter>(model, *link, updates, [this] { ++pairingRequests; },
                                             std::optional<std::string>("Studio Mac"));
    model.start();
    if (linkStarted) {
      link->start();
    }
    settle();
  }

  QQuickItem* showPairingView() {
    pairing = std::make_unique<PairingPresenter>(*link);
    return views.load("PairingView", {{"pairing", QVariant::fromValue(pairing.get())}});
  }

  QQuickItem* showPanel() {
    return views.load("VantryPanel", {{"panel", QVariant::fromValue(panel.get())}});
  }

  // Runs the main loop until the model's chain is empty, including loads that saves cause.
  // Out of line: g++ 12 mislinks a coroutine frame of an inline function used by two files.
  void settle();

  void TearDown() override {
    settle();
    views.load("StatusDot");  // drops the views before the objects they show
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
