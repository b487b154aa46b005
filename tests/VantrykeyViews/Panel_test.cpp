/*
 * Loads the real panel view on the fixture's model and checks what a user would see and can do in
 * each state of lock, pairing, filter and connection. A test sets up the fakes and calls start
 * before showPanel, because start creates the presenter that the view is given. Clicks are sent by
 * invoking an item's signal, and settle then runs the model's pending work before the texts are
 * read again. The parameterised tests at the end cover the banners and the line about what is
 * filtered, one table row per status.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QQuickItem>

#include "tests/VantrykeyViews/PanelFixture.hpp"

namespace vantry {
namespace {

// One site more than the list shows without scrolling: six rows of 29 fill the height of 174, and
// the seventh overflows it.
const std::vector<std::string_view> sevenSites{"a.com", "b.com", "c.com", "d.com",
                                               "e.com", "f.com", "g.com"};

using Panel = PanelFixture;

// With no stored state, start leaves the store without a configuration, and none of the normal
// controls may appear then.
TEST_F(Panel, WithoutAFilterConfigurationShowsOnlyTheSettingUpPadlock) {
  start(std::nullopt);
  ASSERT_NE(showPanel(), nullptr);
  EXPECT_TRUE(isShown("settingUp"));
  EXPECT_TRUE(isShown("settingUpPadlock"));
  EXPECT_EQ(textOf("settingUp"), "Vantrykey is setting up its filter.");
  for (const char* name : {"heroTitle", "keyCard", "draftField", "agentsSwitch"}) {
    EXPECT_FALSE(isShown(name)) << name;
  }
}

TEST_F(Panel, UnlockedAndUnpairedOffersPairingButNoLock) {
  start(stateWith(false, {"news.example"}));
  ASSERT_NE(showPanel(), nullptr);
  EXPECT_EQ(textOf("heroTitle"), "Unlocked");
  EXPECT_EQ(textOf("heroSummary"), "Studio Mac · Sites load normally");
  EXPECT_EQ(textOf("keyTitle"), "Pair an iPhone first");
  EXPECT_EQ(textOf("keyAdvice"), "Pair your iPhone and tag, then you can lock this computer.");
  EXPECT_FALSE(isShown("lockButton"));
  ASSERT_TRUE(isShown("pairButton"));
  // Invoking the signal skips the mouse and would work on a hidden button too, so the visibility
  // is asserted first.
  QMetaObject::invokeMethod(views.find("pairButton"), "clicked");
  EXPECT_EQ(pairingRequests, 1);
  EXPECT_EQ(textOf("sitesNote"), "Subdomains are blocked too.");
}

// Goes the whole way from the button through the presenter to the model and back: the click starts
// the change, settle lets it finish, and the title, summary and key card must then all show the
// locked state.
TEST_F(Panel, TheLockButtonOfAPairedMacLocksIt) {
  start(stateWith(false, {"news.example"}), /*paired=*/true);
  ASSERT_NE(showPanel(), nullptr);
  EXPECT_EQ(textOf("keyTitle"), "Your iPhone is the key");
  EXPECT_FALSE(isShown("pairButton"));
  ASSERT_TRUE(isShown("lockButton"));
  QMetaObject::invokeMethod(views.find("lockButton"), "clicked");
  settle();
  EXPECT_EQ(textOf("heroTitle"), "Locked");
  EXPECT_EQ(textOf("heroSummary"), "Studio Mac · 1 site blocked in apps");
  EXPECT_EQ(textOf("keyTitle"), "Unlock with your tag");
  EXPECT_FALSE(isShown("lockButton"));
}

// Locking may make the rules stricter but not looser, so both rows trade their remove button for a
// lock mark while adding still works: two sites and one added give a count of 3.
TEST_F(Panel, LockedHidesRemovalButKeepsAdding) {
  const VantryState locked = stateWith(true, {"a.com", "b.com"}, /*blocksAgents=*/true);
  start(locked, true);
  ASSERT_NE(showPanel(), nullptr);
  EXPECT_TRUE(shown("remove").isEmpty());
  EXPECT_EQ(shown("removalLocked").size(), 2);
  EXPECT_EQ(textOf("sitesNote"),
            "You can add sites while locked. Removing a site needs an unlock.");
  EXPECT_TRUE(views.find("draftField")->isEnabled());
  // The switch offers exactly what the state permits.
  EXPECT_EQ(views.find("agentsSwitch")->isEnabled(), locked.permits(Edit::setBlocksAgents(false)));

  views.find("draftField")->setProperty("text", "c.com");
  // The draft is handed to the presenter directly as well, so the add does not depend on the field
  // passing on a text that was set from code.
  panel->setDraft("c.com");
  QMetaObject::invokeMethod(views.find("addButton"), "clicked");
  settle();
  EXPECT_EQ(textOf("siteCount"), "3");
}

TEST_F(Panel, UnlockedRowsRemoveTheirSite) {
  start(stateWith(false, {"a.com", "b.com"}));
  ASSERT_NE(showPanel(), nullptr);
  const QList<QQuickItem*> removes = shown("remove");
  ASSERT_EQ(removes.size(), 2);
  EXPECT_EQ(removes[0]->property("accessibleName").toString(), "Remove a.com");
  QMetaObject::invokeMethod(removes[0], "clicked");
  settle();
  EXPECT_EQ(textOf("siteCount"), "1");
  // The rows are looked up again after the removal, because the items found earlier may belong to
  // rows that are gone.
  EXPECT_EQ(shown("siteRow").front()->property("name").toString(), "b.com");
  EXPECT_TRUE(views.find("agentsSwitch")->isEnabled());
}

// Covers both sides of the limit in one panel: seven rows need 7 * 29 = 203 and scroll within 174,
// and after one removal six rows need exactly 174, so the content fits and scrolling is turned
// off.
TEST_F(Panel, SevenSitesScrollInAFixedHeightAndSixDoNot) {
  start(stateWith(false, sevenSites));
  ASSERT_NE(showPanel(), nullptr);
  QQuickItem* scroller = views.find("siteScroller");
  EXPECT_EQ(scroller->height(), 174);
  EXPECT_GT(scroller->property("contentHeight").toDouble(), 174);
  EXPECT_TRUE(scroller->property("interactive").toBool());

  QMetaObject::invokeMethod(shown("remove").back(), "clicked");
  settle();
  EXPECT_EQ(textOf("siteCount"), "6");
  views.grab();  // a frame, so the layout has run
  EXPECT_FALSE(scroller->property("interactive").toBool());
  EXPECT_EQ(scroller->height(), scroller->property("contentHeight").toDouble());
  EXPECT_EQ(scroller->height(), 6 * 29);
}

TEST_F(Panel, ABadDomainShowsTheRedHintUntilTheDraftChanges) {
  start(stateWith(false, {}));
  ASSERT_NE(showPanel(), nullptr);
  EXPECT_FALSE(views.find("addButton")->isEnabled());
  // Both drafts leave the button enabled, since the check happens on the click and not while
  // typing; the refused text stays in the field to be corrected.
  for (const char* bad : {"two words.com", "a..com"}) {
    panel->setDraft(bad);
    views.settle();
    EXPECT_TRUE(views.find("addButton")->isEnabled());
    QMetaObject::invokeMethod(views.find("addButton"), "clicked");
    views.settle();
    EXPECT_TRUE(isShown("invalidDraft")) << bad;
    EXPECT_EQ(textOf("invalidDraft"), "Enter a domain like example.com");
    EXPECT_EQ(textOf("draftField"), bad);
  }
  // Differs from the refused draft by a trailing space alone and is still no valid domain, so it
  // shows that the edit itself clears the hint.
  panel->setDraft("a..com ");
  views.settle();
  EXPECT_FALSE(isShown("invalidDraft"));

  // Submits with the field's accepted signal in place of the button. The outer spaces are dropped,
  // the name is lowercased and the field is emptied once the site is added.
  panel->setDraft("  Spaced.Example  ");
  QMetaObject::invokeMethod(views.find("draftField"), "accepted");
  settle();
  EXPECT_EQ(textOf("draftField"), "");
  EXPECT_EQ(shown("siteRow").front()->property("name").toString(), "spaced.example");
}

// The link is left unstarted at first, to show that the line is absent before a connection attempt
// has failed. The fixture's relay is unreachable, so starting the link ends in the waiting state
// that brings the line up.
TEST_F(Panel, APairedLockedMacShowsTheOfflineLineOnlyWhileWaiting) {
  start(stateWith(true, {}), /*paired=*/true, /*linkStarted=*/false);
  ASSERT_NE(showPanel(), nullptr);
  EXPECT_FALSE(isShown("offline"));  // connecting
  EXPECT_EQ(textOf("heroSummary"), "Studio Mac · 0 sites blocked in apps");

  link->start();
  settle();
  ASSERT_EQ(link->connection().kind(), Connection::Case::waiting);
  ASSERT_TRUE(isShown("offline"));
  EXPECT_EQ(textOf("offline"),
            "This computer is offline. A tap on your tag unlocks it once it reconnects.");
}

// Locked without a phone is the state in which pairing is refused, so the card offers the command
// that turns the filter off in place of a pair button.
TEST_F(Panel, WhilePairingIsRefusedThePairingItemIsDisabledAndTheCardPointsToTheSwitch) {
  start(stateWith(true, {}), /*paired=*/false);
  ASSERT_NE(showPanel(), nullptr);
  QQuickItem* item = views.find("pairItem");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->property("text").toString(), "Pair iPhone… (unlock this computer first)");
  EXPECT_FALSE(item->isEnabled());
  EXPECT_EQ(textOf("keyTitle"), "No iPhone paired");
  EXPECT_FALSE(isShown("pairButton"));
  EXPECT_TRUE(isShown("keySettings"));
  EXPECT_EQ(textOf("keySettings"), "Show Command");
  QMetaObject::invokeMethod(views.find("keySettings"), "clicked");
  settle();
  EXPECT_EQ(textOf("settingsCommand"), "vantryctl filter off");
}

TEST_F(Panel, WithTheSystemServiceTheCardPointsToTheSwitchThroughSudo) {
  // Set before start, so the model runs with the system service from the beginning; the command
  // then needs sudo.
  store.byService = true;
  start(stateWith(true, {}), /*paired=*/false);
  ASSERT_NE(showPanel(), nullptr);
  QMetaObject::invokeMethod(views.find("keySettings"), "clicked");
  settle();
  EXPECT_EQ(textOf("settingsCommand"), "sudo vantryctl filter off");
  EXPECT_THAT(textOf("settingsExplanation").toStdString(),
              testing::HasSubstr("Only an administrator may."));
}

// The counterpart of the refused case: unlocked, the same menu item is enabled and its text loses
// the hint about unlocking.
TEST_F(Panel, ThePairingItemIsEnabledWhilePairingIsAllowed) {
  start(stateWith(false, {}));
  ASSERT_NE(showPanel(), nullptr);
  QQuickItem* item = views.find("pairItem");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->property("text").toString(), "Pair iPhone…");
  EXPECT_TRUE(item->isEnabled());
}

struct BannerCase {
  const char* name;
  ActivationStatus activation;
  bool isEnabled;
  // The status messages alone; the test appends the failure message that it causes in every row.
  std::vector<QString> messages;
  QString command;  // what "Show Command" shows; empty: no such button
  bool keptBySystemService = false;
};

// PanelFixture is already a testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class PanelBanners : public PanelFixture, public testing::WithParamInterface<BannerCase> {};

TEST_P(PanelBanners, ShowTheFilterStatusThenTheFailure) {
  const BannerCase& row = GetParam();
  store.byService = row.keptBySystemService;
  start(stateWith(false, {}), false, false, row.isEnabled);
  model.activationChanged(row.activation);
  // Raised in every row, so a row without a status message still shows exactly one banner, and the
  // comparison of the whole list also fixes the order: status first, failure last.
  model.fail("Could not save the change: The disk is full.");
  settle();
  ASSERT_NE(showPanel(), nullptr);
  const QList<QQuickItem*> messages = shown("bannerMessage");
  std::vector<QString> texts;
  for (QQuickItem* message : messages) {
    texts.push_back(message->property("text").toString());
  }
  std::vector<QString> expected = row.messages;
  expected.push_back("Could not save the change: The disk is full.");
  EXPECT_EQ(texts, expected);
  // The button must appear exactly when the row names a command, so a banner without a remedy, as
  // in the Failed row, must not offer one.
  EXPECT_EQ(isShown("bannerSettings"), !row.command.isEmpty());
  if (!row.command.isEmpty()) {
    EXPECT_EQ(textOf("bannerSettings"), "Show Command");
    QMetaObject::invokeMethod(views.find("bannerSettings"), "clicked");
    settle();
    EXPECT_EQ(textOf("settingsCommand"), row.command);
  }
}

// The status alone does not decide the banner: activated gives none while the filter is enabled,
// but gives the one about the filter being off when it is not. Turning it on takes the same
// command, without sudo, even when the system service keeps it.
INSTANTIATE_TEST_SUITE_P(
    Status, PanelBanners,
    testing::Values(BannerCase{"On", ActivationStatus::activated(), true, {}, ""},
                    BannerCase{"NeedsApproval",
                               ActivationStatus::needsApproval(),
                               true,
                               {"Allow the Vantrykey filter service again to start blocking."},
                               "systemctl --user unmask vantryfilter.service"},
                    BannerCase{"NeedsReboot", ActivationStatus::needsReboot(), true, {}, ""},
                    // The way back on, not the way off it is in already.
                    BannerCase{"Off",
                               ActivationStatus::activated(),
                               false,
                               {"The filter is off, so nothing is blocked."},
                               "vantryctl filter on"},
                    BannerCase{"OffKeptBySystemService",
                               ActivationStatus::activated(),
                               false,
                               {"The filter is off, so nothing is blocked."},
                               "vantryctl filter on",
                               true},
                    BannerCase{"Failed",
                               ActivationStatus::failed("The service is missing."),
                               true,
                               {"The filter could not be turned on. The service is missing."},
                               ""}),
    [](const auto& info) { return info.param.name; });

struct CoverageCase {
  const char* name;
  std::optional<FilterFlowSource> source;
  ActivationStatus activation;
  bool isEnabled;
  QString line;  // empty: none shown
};

class PanelCoverage : public PanelFixture, public testing::WithParamInterface<CoverageCase> {};

// Under the banners, what the filter sees, while it is on and its source is known.
TEST_P(PanelCoverage, SaysWhichProgramsAreFiltered) {
  const CoverageCase& row = GetParam();
  // The source has to be in place before start, as the model is started there.
  extensions.source = row.source;
  start(stateWith(false, {}), false, false, row.isEnabled);
  model.activationChanged(row.activation);
  settle();
  ASSERT_NE(showPanel(), nullptr);
  // A hidden line is read as an empty string, which equals the empty line of a row that expects
  // none, so one comparison covers both outcomes.
  EXPECT_EQ(isShown("coverage") ? textOf("coverage") : QString(), row.line);
}

// The first two rows show a line for each source; the other three each take away one condition,
// namely a known source, an enabled filter or a successful activation, and expect no line.
INSTANTIATE_TEST_SUITE_P(
    Source, PanelCoverage,
    testing::Values(
        CoverageCase{"SystemService", FilterFlowSource::systemService,
                     ActivationStatus::activated(), true,
                     "Filtered by the system service: every program on this computer is filtered."},
        CoverageCase{
            "Proxy", FilterFlowSource::proxy, ActivationStatus::activated(), true,
            "Filtered through the proxy: only programs set to use the proxy are filtered."},
        CoverageCase{"NotKnownYet", std::nullopt, ActivationStatus::activated(), true, ""},
        CoverageCase{"FilterOff", FilterFlowSource::proxy, ActivationStatus::activated(), false,
                     ""},
        CoverageCase{"ServiceNotRunning", FilterFlowSource::systemService,
                     ActivationStatus::failed("Not running."), true, ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vantry
