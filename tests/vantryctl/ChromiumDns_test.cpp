/*
 * Tests how the DNS-over-HTTPS mode of Chromium and Chrome is read and turned into doctor checks.
 * Two parsers are first fed JSON text directly, one for a managed policy and one for a browser's
 * Local State. chromiumDnsChecks then runs over a fixture tree with a config folder and an etc
 * folder, and must join both sources into one check for each browser found there.
 */
#include "tools/vantryctl/ChromiumDns.hpp"

#include <gtest/gtest.h>

#include "tests/vantryctl/FixtureTree.hpp"

namespace vantry {
namespace {

using Mode = std::optional<std::string>;

TEST(ChromiumDns, ReadsTheModeFromPoliciesAndLocalState) {
  // The mode counts only as a string in a complete top-level object. A number, an unclosed object,
  // bytes after a NUL, an array and empty text all give nullopt instead of an error.
  const std::vector<std::pair<std::string, Mode>> policies{
      {R"({"DnsOverHttpsMode": "off"})", "off"},
      {R"({"DnsOverHttpsMode": "automatic", "HomepageLocation": "x"})", "automatic"},
      {R"({"DnsOverHttpsMode": "secure"})", "secure"},
      {R"({"DnsOverHttpsMode": 1})", std::nullopt},
      {R"({"HomepageLocation": "x"})", std::nullopt},
      {R"({"DnsOverHttpsMode": "off")", std::nullopt},
      {std::string(R"({"DnsOverHttpsMode": "off"})") + '\0' + "x", std::nullopt},
      {"[]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, mode] : policies) {
    EXPECT_EQ(chromiumPolicyMode(text), mode) << text;
  }
  // Here the mode sits one level down, so a plain string in place of the dns_over_https object
  // gives nullopt too.
  const std::vector<std::pair<std::string, Mode>> localStates{
      {R"({"browser":{},"dns_over_https":{"mode":"secure","templates":"https://d/q"}})", "secure"},
      {R"({"dns_over_https":{"mode":"off"}})", "off"},
      {R"({"dns_over_https":{"templates":"https://d/q"}})", std::nullopt},
      {R"({"dns_over_https":"secure"})", std::nullopt},
      {R"({"browser":{}})", std::nullopt},
  };
  for (const auto& [text, mode] : localStates) {
    EXPECT_EQ(chromiumLocalStateMode(text), mode) << text;
  }
}

TEST(ChromiumDns, AManagedPolicyWinsOverTheBrowsersOwnSetting) {
  const FixtureTree tree;
  const auto config = tree.folder("home/.config");
  const auto etc = tree.folder("etc");
  tree.write("home/.config/chromium/Local State", R"({"dns_over_https":{"mode":"secure"}})");
  // A file that does not parse and one without the mode must be passed over, not end the search.
  tree.write("etc/chromium/policies/managed/00-broken.json", "{");
  tree.write("etc/chromium/policies/managed/10-other.json", R"({"HomepageLocation": "x"})");
  tree.write("etc/chromium/policies/managed/20-dns.json", R"({"DnsOverHttpsMode": "off"})");
  tree.write("etc/chromium/policies/managed/30-dns.json", R"({"DnsOverHttpsMode": "secure"})");
  // The name does not end in .json, so this file must stay unread.
  tree.write("etc/chromium/policies/managed/dns.json.disabled", R"({"DnsOverHttpsMode": "x"})");
  // Chrome never changed the setting: its default.
  tree.write("home/.config/google-chrome/Local State", R"({"browser":{}})");

  const auto checks = chromiumDnsChecks(config, etc);
  // ASSERT stops the test here, as the indexing below would run past the end of a shorter list.
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].name, "dns-over-https chromium");
  EXPECT_EQ(checks[0].level, CheckLevel::ok);
  EXPECT_NE(checks[0].meaning.find("20-dns.json"), std::string::npos) << checks[0].meaning;
  EXPECT_EQ(checks[1].name, "dns-over-https chrome");
  EXPECT_EQ(checks[1].level, CheckLevel::warn);
  // With no policy and no mode in Local State, Chrome falls back to automatic. The fix must name
  // the policy folder under the etc that was passed in.
  EXPECT_TRUE(checks[1].meaning.starts_with("own setting: automatic")) << checks[1].meaning;
  EXPECT_NE(checks[1].fix.find((etc / "opt/chrome/policies/managed").string()), std::string::npos)
      << checks[1].fix;
}

TEST(ChromiumDns, EachModeHasItsLevel) {
  const std::vector<std::pair<std::string, CheckLevel>> rows{
      {"off", CheckLevel::ok},
      {"automatic", CheckLevel::warn},
      {"secure", CheckLevel::warn},
      {"sometimes", CheckLevel::warn},
  };
  for (const auto& [mode, level] : rows) {
    const FixtureTree tree;
    // The config folder is never made: a policy alone is enough for a check.
    tree.write("etc/opt/chrome/policies/managed/dns.json",
               R"({"DnsOverHttpsMode": ")" + mode + "\"}");
    const auto checks = chromiumDnsChecks(tree.root() / "config", tree.root() / "etc");
    ASSERT_EQ(checks.size(), 1u) << mode;
    EXPECT_EQ(checks[0].name, "dns-over-https chrome");
    EXPECT_EQ(checks[0].level, level) << mode;
  }
  const FixtureTree none;
  EXPECT_TRUE(chromiumDnsChecks(none.root() / "config", none.root() / "etc").empty());
}

}  // namespace
}  // namespace vantry
