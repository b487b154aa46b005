/*
 * Tests how Firefox's DNS-over-HTTPS mode is read from its preference files and judged for each
 * profile. firefoxTrrMode is tried on plain text first. firefoxDnsChecks then runs over a home
 * folder whose profiles are partly listed in profiles.ini and partly just present on disk, and
 * must report each once with the mode that is in force.
 */
#include "tools/vantryctl/FirefoxDns.hpp"

#include <gtest/gtest.h>

#include "tests/vantryctl/FixtureTree.hpp"

namespace vantry {
namespace {

TEST(FirefoxDns, ReadsTheLastModeAPreferencesFileSets) {
  // A later call replaces an earlier one, and spaces are free. The name must match to its closing
  // quote, the value must be an unquoted number and the call must be closed. A commented line does
  // not count, even when indented.
  const std::vector<std::pair<std::string, std::optional<int>>> rows{
      {"user_pref(\"network.trr.mode\", 2);\n", 2},
      {"user_pref(\"network.trr.mode\",3);", 3},
      {"user_pref( \"network.trr.mode\" , 0 );\n", 0},
      {"user_pref(\"network.trr.mode\", 2);\nuser_pref(\"network.trr.mode\", 5);\n", 5},
      {"// Mozilla User Preferences\nuser_pref(\"network.trr.uri\", \"https://x/\");\n",
       std::nullopt},
      {"  // user_pref(\"network.trr.mode\", 3);\nuser_pref(\"network.trr.mode\", 5);\n", 5},
      {"// user_pref(\"network.trr.mode\", 3);\n", std::nullopt},
      {"user_pref(\"network.trr.mode.extra\", 3);\n", std::nullopt},
      {"user_pref(\"network.trr.mode\", \"3\");\n", std::nullopt},
      {"user_pref(\"network.trr.mode\", 3", std::nullopt},
      {"\"network.trr.mode\", 3);", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, mode] : rows) {
    EXPECT_EQ(firefoxTrrMode(text), mode) << text;
  }
}

TEST(FirefoxDns, ChecksEveryProfileWithItsOwnSettingsWinning) {
  const FixtureTree tree;
  const std::filesystem::path firefox = ".mozilla/firefox";
  const auto elsewhere = tree.folder("elsewhere/work");
  // The lines end in CRLF, so a reader that kept the CR would look for a folder that does not
  // exist. Profile1 has an absolute path outside the Firefox folder. The folder of Profile2 is
  // never made, so it must give no check.
  tree.write(firefox / "profiles.ini",
             "[General]\r\nStartWithLastProfile=1\r\n\r\n"
             "[Profile0]\r\nName=default\r\nIsRelative=1\r\nPath=a.default\r\n\r\n"
             "[Profile1]\r\nName=work\r\nIsRelative=0\r\nPath=" +
                 elsewhere.string() + "\r\n\r\n[Profile2]\r\nPath=gone\r\n");
  tree.folder(firefox / "a.default");  // listed, not yet started: Firefox's default
  // This profile and the next three are missing from profiles.ini and must be found by looking
  // through the folder. Each has prefs.js or user.js, which sets them apart from Crash Reports.
  tree.write(firefox / "b.second/prefs.js", "user_pref(\"network.trr.mode\", 2);\n");
  tree.write(firefox / "c.third/prefs.js", "user_pref(\"network.trr.mode\", 2);\n");
  // user.js wins over prefs.js, so this profile counts as 5 and passes, although prefs.js says 2.
  tree.write(firefox / "c.third/user.js", "user_pref(\"network.trr.mode\", 5);\n");
  tree.write(firefox / "d.fourth/prefs.js", "user_pref(\"network.trr.mode\", 0);\n");
  tree.write(firefox / "e.fifth/user.js", "user_pref(\"network.trr.mode\", 3);\n");
  tree.folder(firefox / "Crash Reports");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // checks read it.
  std::ofstream(elsewhere / "prefs.js") << "user_pref(\"network.trr.mode\", 5);\n";

  std::vector<std::pair<std::string, CheckLevel>> found;
  for (const auto& check : firefoxDnsChecks(tree.root())) {
    found.emplace_back(check.name, check.level);
    EXPECT_EQ(check.fix.empty(), check.level == CheckLevel::ok) << check.name;
  }
  const auto name = [](std::string profile) { return "dns-over-https firefox " + profile; };
  // Only mode 5 passes; 0 warns just as an unset mode does. The outside profile is named by its
  // full path.
  EXPECT_EQ(found, (std::vector<std::pair<std::string, CheckLevel>>{
                       {name("a.default"), CheckLevel::warn},
                       {name("b.second"), CheckLevel::warn},
                       {name("c.third"), CheckLevel::ok},
                       {name("d.fourth"), CheckLevel::warn},
                       {name("e.fifth"), CheckLevel::warn},
                       {name(elsewhere.string()), CheckLevel::ok},
                   }));
  const auto checks = firefoxDnsChecks(tree.root());
  EXPECT_NE(checks[0].meaning.find("not set"), std::string::npos) << checks[0].meaning;
  EXPECT_TRUE(checks[1].meaning.starts_with("network.trr.mode 2:")) << checks[1].meaning;
  EXPECT_TRUE(checks[4].meaning.starts_with("network.trr.mode 3:")) << checks[4].meaning;
}

TEST(FirefoxDns, NoFirefoxNoChecks) {
  const FixtureTree tree;
  EXPECT_TRUE(firefoxDnsChecks(tree.root()).empty());
}

}  // namespace
}  // namespace vantry
