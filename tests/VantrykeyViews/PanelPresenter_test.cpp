/*
 * Checks what the panel presenter announces and holds, without showing the panel. The
 * parameterised test starts the fixture in a given state, attaches a spy to the change signal of
 * each listed view, makes one change and compares the set of views told with the expected set. The
 * plain test reads the views' values from the presenter before and after a site is added.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "tests/VantrykeyViews/PanelFixture.hpp"

namespace vantry {
namespace {

using Views = std::set<std::string>;

// Each view's change signal, by the view's name.
const std::map<std::string, void (PanelPresenter::*)()> viewSignals{
    {"hasState", &PanelPresenter::hasStateChanged},
    {"glows", &PanelPresenter::glowsChanged},
    {"isPaired", &PanelPresenter::isPairedChanged},
    {"header", &PanelPresenter::headerChanged},
    {"filterBanner", &PanelPresenter::filterBannerChanged},
    {"hero", &PanelPresenter::heroChanged},
    {"keySection", &PanelPresenter::keySectionChanged},
    {"blockedSites", &PanelPresenter::blockedSitesChanged},
    {"agents", &PanelPresenter::agentsChanged},
};

// One row of the table: the state to start from, one change to make, and the views that must hear
// of it.
struct ChangeCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold no spaces
  // or punctuation.
  const char* name;
  bool locked;
  bool paired;
  // Called once the spies are attached, so it gets the fixture and not a prepared state.
  std::function<void(PanelFixture&)> change;
  Views changed;  // the views told
};

class PanelPresenterViews : public PanelFixture, public testing::WithParamInterface<ChangeCase> {};

// Each change tells exactly the views whose value it changed, so the others are not rebuilt.
TEST_P(PanelPresenterViews, TellOnlyTheViewsThatChanged) {
  const ChangeCase& row = GetParam();
  // start() settles before it returns, so the signals of the first load are over before the spies
  // attach and do not count.
  start(stateWith(row.locked, {"a.com"}), row.paired);
  std::map<std::string, std::unique_ptr<QSignalSpy>> spies;
  for (const auto& [view, signal] : viewSignals) {
    // QSignalSpy cannot be copied or moved, so the map holds pointers.
    spies[view] = std::make_unique<QSignalSpy>(panel.get(), signal);
  }
  row.change(*this);
  // A change can be saved and loaded again on the main loop; counting before that ends could miss
  // signals.
  settle();
  Views told;
  for (const auto& [view, spy] : spies) {
    // How often a signal fires does not matter: two signals count the same as one.
    if (spy->count() > 0) {
      told.insert(view);
    }
  }
  // Comparing whole sets fails on a view told needlessly as well as on one left out.
  EXPECT_EQ(told, row.changed);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, PanelPresenterViews,
    testing::Values(ChangeCase{"AFailure",
                               false,
                               false,
                               [](PanelFixture& f) {
                                 f.model.fail("Could not save the change: Full.");
                               },
                               {"filterBanner"}},
                    ChangeCase{"AnAddedSiteWhileUnlocked",
                               false,
                               false,
                               [](PanelFixture& f) {
                                 f.panel->setDraft("b.com");
                                 f.panel->addDraft();
                               },
                               {"blockedSites"}},
                    ChangeCase{"AnAddedSiteWhileLocked",
                               true,
                               true,
                               [](PanelFixture& f) {
                                 // The hero is told here and not in the unlocked case, because its
                                 // summary counts the blocked sites only while locked: one site
                                 // becomes two.
                                 f.panel->setDraft("b.com");
                                 f.panel->addDraft();
                               },
                               {"blockedSites", "hero"}},
                    ChangeCase{"TheLinkWaitingForTheRelay",
                               true,
                               true,
                               [](PanelFixture& f) { f.link->start(); },
                               {"keySection"}},
                    ChangeCase{"APairingSessionOpening",
                               false,
                               false,
                               [](PanelFixture& f) { f.link->beginPairing(); },
                               {}},
                    ChangeCase{"Locking",
                               false,
                               true,
                               [](PanelFixture& f) { f.panel->lock(); },
                               {"glows", "header", "hero", "keySection", "blockedSites"}}),
    [](const auto& info) { return info.param.name; });

// The views hold the values the panel lays out, read straight from the presenter.
TEST_F(PanelFixture, ThePresenterViewsFollowTheState) {
  start(stateWith(false, {"b.com", "a.com"}));
  EXPECT_TRUE(panel->hasState());
  EXPECT_TRUE(panel->glows());
  // The expected hero comes from a state without sites, yet must equal that of a panel with two:
  // unlocked, the hero does not depend on the list.
  EXPECT_EQ(panel->hero(), HeroView::make(stateWith(false, {}), "Studio Mac"));
  ASSERT_EQ(panel->blockedSites().count, 2);
  // The sites went in as b.com, a.com, so this also checks that the rows come out sorted.
  EXPECT_EQ(panel->blockedSites().rows[0].toMap()["name"], "a.com");
  EXPECT_TRUE(panel->blockedSites().rows[0].toMap()["removable"].toBool());

  panel->setDraft("c.com");
  panel->addDraft();
  settle();
  EXPECT_EQ(panel->blockedSites().count, 3);
  // A draft that was added is cleared, ready for the next one.
  EXPECT_EQ(panel->draft(), "");
}

}  // namespace
}  // namespace vantry
