/*
 * Tests how proxy settings are read and whether they lead through the filter or around it.
 * Addresses are parsed first, since both sources rely on them: the environment's variables and
 * GNOME's settings as gsettings prints them. Each source is then turned into a check that passes
 * when no proxy is set or when all of its proxies are the filter's own, and that warns otherwise.
 */
#include "tools/vantryctl/ProxyConfiguration.hpp"

#include <gtest/gtest.h>

namespace vantry {
namespace {

constexpr std::uint16_t filterPort = 1080;

TEST(ProxyConfiguration, ReadsAProxyAsProgramsDo) {
  // Scheme, user and path are dropped, and so are the brackets around an IPv6 address. The user
  // part ends at the last @, so pa@ss stays whole. Without a port, https gives 443 and the other
  // rows give 1080. Port 0, 70000 (above 65535) and 80x give nullopt, as do an empty host and a
  // broken bracket.
  const std::vector<std::pair<std::string, std::optional<ProxyAddress>>> rows{
      {"socks5h://127.0.0.1:1080", ProxyAddress{"127.0.0.1", 1080}},
      {"http://localhost:1080/", ProxyAddress{"localhost", 1080}},
      {"127.0.0.1:3128", ProxyAddress{"127.0.0.1", 3128}},
      {"http://user:pa@ss@proxy.example:8080/path", ProxyAddress{"proxy.example", 8080}},
      {"socks5://[::1]:1080", ProxyAddress{"::1", 1080}},
      {"http://[::1]", ProxyAddress{"::1", 1080}},
      {"https://proxy.example", ProxyAddress{"proxy.example", 443}},
      {"proxy.example", ProxyAddress{"proxy.example", 1080}},
      {"http://proxy.example:0", std::nullopt},
      {"http://proxy.example:70000", std::nullopt},
      {"http://proxy.example:80x", std::nullopt},
      {"http://[::1", std::nullopt},
      {"http://[::1]x", std::nullopt},
      {"http://:8080", std::nullopt},
  };
  for (const auto& [text, address] : rows) {
    EXPECT_EQ(proxyAddress(text), address) << text;
  }
  for (const auto& [host, isFilter] :
       std::vector<std::pair<std::string, bool>>{{"127.0.0.1", true},
                                                 {"127.1.2.3", true},
                                                 {"LocalHost", true},
                                                 {"::1", true},
                                                 {"10.0.0.1", false},
                                                 {"proxy.example", false}}) {
    EXPECT_EQ((ProxyAddress{host, filterPort}.isFilter(filterPort)), isFilter) << host;
  }
  // The host alone is not enough: another port on this machine is another proxy.
  EXPECT_FALSE((ProxyAddress{"127.0.0.1", 3128}.isFilter(filterPort)));
}

TEST(ProxyConfiguration, FindsTheProxyVariablesInAnyCase) {
  // Names match in any case but are returned as written, in their order. The empty ALL_PROXY
  // counts as not set, and no_proxy and ftp_proxy are left out.
  const Environment environment{{"HOME", "/root"},
                                {"http_proxy", "http://a:1"},
                                {"HTTPS_PROXY", "http://b:2"},
                                {"All_Proxy", "socks5h://127.0.0.1:1080"},
                                {"no_proxy", "localhost"},
                                {"ftp_proxy", "http://c:3"},
                                {"ALL_PROXY", ""}};
  EXPECT_EQ(proxyVariables(environment), (Environment{{"http_proxy", "http://a:1"},
                                                      {"HTTPS_PROXY", "http://b:2"},
                                                      {"All_Proxy", "socks5h://127.0.0.1:1080"}}));
}

TEST(ProxyConfiguration, EnvironmentProxiesGoThroughTheFilterOrAroundIt) {
  // One variable that leads elsewhere is enough to warn, even beside one that uses the filter.
  // Port 8080 on this machine is not the filter's, and 99999 cannot be read as a port, so it warns
  // instead of being skipped.
  const std::vector<std::pair<Environment, CheckLevel>> rows{
      {{}, CheckLevel::ok},
      {{{"ALL_PROXY", "socks5h://127.0.0.1:1080"}, {"HTTPS_PROXY", "http://localhost:1080"}},
       CheckLevel::ok},
      {{{"ALL_PROXY", "socks5h://127.0.0.1:1080"}, {"https_proxy", "http://proxy.example:3128"}},
       CheckLevel::warn},
      {{{"http_proxy", "http://127.0.0.1:8080"}}, CheckLevel::warn},
      {{{"http_proxy", "http://127.0.0.1:99999"}}, CheckLevel::warn},
  };
  for (const auto& [variables, level] : rows) {
    const auto check = environmentProxyCheck(variables, filterPort);
    EXPECT_EQ(check.level, level) << check.meaning;
    EXPECT_EQ(check.fix.empty(), level == CheckLevel::ok) << check.meaning;
  }
  // The message shows the address without its scheme and puts the brackets back around an IPv6
  // host. ::2 is not the loopback address ::1.
  EXPECT_EQ(environmentProxyCheck({{"https_proxy", "http://[::2]:3128"}}, filterPort).meaning,
            "https_proxy=[::2]:3128: programs that read these go through another proxy, around "
            "the filter");
}

// As `gsettings list-recursively org.gnome.system.proxy` prints them.
std::string gnomeSettings(std::string_view mode, std::string_view socksHost,
                          std::string_view socksPort) {
  // Only the mode and the socks entry vary. The http entry has port 8080 but an empty host, so it
  // must not be taken for a proxy. The autoconfig URL is there in every mode, so a reader has to
  // look at the mode before using it.
  return std::string(
             "org.gnome.system.proxy autoconfig-url 'http://wpad.example/wpad.dat'\n"
             "org.gnome.system.proxy ignore-hosts ['localhost', '127.0.0.0/8', '::1']\n"
             "org.gnome.system.proxy mode '") +
         std::string(mode) +
         "'\n"
         "org.gnome.system.proxy use-same-proxy true\n"
         "org.gnome.system.proxy.ftp host ''\n"
         "org.gnome.system.proxy.ftp port 0\n"
         "org.gnome.system.proxy.http enabled false\n"
         "org.gnome.system.proxy.http host ''\n"
         "org.gnome.system.proxy.http port 8080\n"
         "org.gnome.system.proxy.https host ''\n"
         "org.gnome.system.proxy.https port 0\n"
         "org.gnome.system.proxy.socks host '" +
         std::string(socksHost) + "'\norg.gnome.system.proxy.socks port " + std::string(socksPort) +
         "\n";
}

TEST(ProxyConfiguration, ReadsGnomesProxySettings) {
  // The socks host and port are filled in, but mode none switches them off, so no proxy is
  // returned.
  EXPECT_EQ(gnomeProxy(gnomeSettings("none", "127.0.0.1", "1080")), (DesktopProxy{"none", {}, {}}));
  // In manual mode only socks has a host, so it is the one entry returned, and the URL stays
  // empty.
  EXPECT_EQ(gnomeProxy(gnomeSettings("manual", "127.0.0.1", "1080")),
            (DesktopProxy{"manual", {{"socks", {"127.0.0.1", 1080}}}, {}}));
  // In auto mode the URL is what counts.
  EXPECT_EQ(gnomeProxy(gnomeSettings("auto", "", "0")),
            (DesktopProxy{"auto", {}, "http://wpad.example/wpad.dat"}));
  // An error message or empty output holds no mode, so there is no desktop setting to judge.
  EXPECT_EQ(gnomeProxy("No such schema \"org.gnome.system.proxy\"\n"), std::nullopt);
  EXPECT_EQ(gnomeProxy(""), std::nullopt);
}

TEST(ProxyConfiguration, DesktopProxiesGoThroughTheFilterOrAroundIt) {
  // A desktop without these settings passes, like mode none. Manual mode with no host set still
  // warns, and so does auto, whose script may choose any proxy.
  const std::vector<std::pair<std::optional<DesktopProxy>, CheckLevel>> rows{
      {std::nullopt, CheckLevel::ok},
      {gnomeProxy(gnomeSettings("none", "", "0")), CheckLevel::ok},
      {gnomeProxy(gnomeSettings("manual", "127.0.0.1", "1080")), CheckLevel::ok},
      {gnomeProxy(gnomeSettings("manual", "proxy.example", "1080")), CheckLevel::warn},
      {gnomeProxy(gnomeSettings("manual", "", "0")), CheckLevel::warn},
      {gnomeProxy(gnomeSettings("auto", "", "0")), CheckLevel::warn},
  };
  for (const auto& [desktop, level] : rows) {
    const auto check = desktopProxyCheck(desktop, filterPort);
    EXPECT_EQ(check.level, level) << check.meaning;
    // A fix is given exactly when the check does not pass.
    EXPECT_EQ(check.fix.empty(), level == CheckLevel::ok) << check.meaning;
  }
}

}  // namespace
}  // namespace vantry
