/*
 * Draws the panel or the pairing view in ten prepared scenes, each in light and in dark, and saves
 * the 20 pictures as PNG files. A scene's function brings the fixture into a state, then the test
 * shows the view, lets time pass, grabs the picture and writes it. No picture is compared with an
 * earlier one: a run fails when a view does not load, a grab is empty, a file cannot be saved or a
 * check in the fixture fails.
 */
#include <gtest/gtest.h>

#include <QDir>

#include "tests/VantrykeyViews/PanelFixture.hpp"

namespace vantry {
namespace {

const std::vector<std::string_view> sevenSites{"news.example", "video.example", "social.example",
                                               "shop.example", "games.example", "forum.example",
                                               "mail.example"};

struct Scene {
  const char* name;
  std::function<void(PanelFixture&)> set;
  // Compared by its exact text: whatever is not "PairingView" gets the panel, so panel scenes
  // leave it out.
  const char* view = "VantryPanel";
};

class Screenshot : public PanelFixture,
                   public testing::WithParamInterface<std::tuple<Scene, bool>> {};

TEST_P(Screenshot, Renders) {
  const auto& [scene, dark] = GetParam();
  // Appearance and state are set before the view is shown, so the picture holds no change under
  // way between two of them.
  views.appearance.setDark(dark);
  scene.set(*this);
  QQuickItem* root =
      std::string_view(scene.view) == "PairingView" ? showPairingView() : showPanel();
  ASSERT_NE(root, nullptr);
  views.advance(std::chrono::seconds(1));
  const QImage image = views.grab();
  ASSERT_FALSE(image.isNull());
  QDir().mkpath(VANTRY_SCREENSHOT_DIR);
  // For example, setting-up with dark true is saved as setting-up-dark.png, over a file of that
  // name from an earlier run.
  const QString path =
      QString("%1/%2-%3.png").arg(VANTRY_SCREENSHOT_DIR, scene.name, dark ? "dark" : "light");
  EXPECT_TRUE(image.save(path)) << path.toStdString();
}

const Scene scenes[] = {
    {"setting-up", [](PanelFixture& f) { f.start(std::nullopt); }},
    {"unlocked-unpaired",
     [](PanelFixture& f) {
       f.start(stateWith(false, {"news.example", "video.example"}));
     }},
    {"unlocked-paired",
     [](PanelFixture& f) {
       f.start(stateWith(false, {"news.example", "video.example"}), true);
     }},
    {"locked-seven-sites", [](PanelFixture& f) { f.start(stateWith(true, sevenSites), true); }},
    {"locked-offline",
     [](PanelFixture& f) { f.start(stateWith(true, {"news.example"}), true, true); }},
    {"filtered-by-proxy",
     [](PanelFixture& f) {
       f.extensions.source = FilterFlowSource::proxy;
       f.start(stateWith(false, {"news.example", "video.example"}), true);
       f.model.activationChanged(ActivationStatus::activated());
       f.settle();
     }},
    {"failure-banners",
     [](PanelFixture& f) {
       f.start(stateWith(false, {"news.example"}), false, false, false);
       f.model.activationChanged(ActivationStatus::activated());
       f.model.fail("Could not save the change: The disk is full.");
       f.settle();
     }},
    {"pairing-refused",
     [](PanelFixture& f) {
       f.start(stateWith(true, {}));
       f.link->beginPairing();
     },
     "PairingView"},
    {"pairing-waiting",
     [](PanelFixture& f) {
       f.start(stateWith(false, {}));
       f.link->beginPairing();
     },
     "PairingView"},
    {"pairing-paired",
     [](PanelFixture& f) {
       // Cleared before the start, since the link is started here and pairPhone insists on a
       // reachable relay.
       f.relay.unreachable.reset();
       f.start(stateWith(false, {}), false, true);
       f.link->beginPairing();
       f.pairPhone();
     },
     "PairingView"},
};

INSTANTIATE_TEST_SUITE_P(Views, Screenshot,
                         testing::Combine(testing::ValuesIn(scenes), testing::Bool()),
                         [](const auto& info) {
                           std::string name = std::get<0>(info.param).name;
                           // GoogleTest takes letters, digits and underscores in these names:
                           // pairing-paired becomes pairing_paired_dark.
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name + (std::get<1>(info.param) ? "_dark" : "_light");
                         });

}  // namespace
}  // namespace vantry
