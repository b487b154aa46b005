#include "VantryCore/RelayURLs.hpp"

#include <gtest/gtest.h>

namespace vantry {
namespace {

const MacID mac = *MacID::fromLowercased("0b8e2c4a-7d31-4f6e-9a05-c3d2e1f0a9b8");

TEST(RelayURLs, EveryEndpointIsUnderTheMacsPrefix) {
  const auto relay = Relay::fromBaseURL("https://relay.korvane.com");
  ASSERT_TRUE(relay);
  const std::string prefix = "relay.korvane.com/v1/macs/0b8e2c4a-7d31-4f6e-9a05-c3d2e1f0a9b8/";
  EXPECT_EQ(relay->socketURL(mac), "wss://" + prefix + "socket");
  EXPECT_EQ(relay->challengeURL(mac), "https://" + prefix + "challenge");
  EXPECT_EQ(relay->unlockURL(mac), "https://" + prefix + "unlock");
  EXPECT_EQ(relay->lockURL(mac), "https://" + prefix + "lock");
  EXPECT_EQ(relay->pairURL(mac), "https://" + prefix + "pair");
  EXPECT_EQ(relay->unpairURL(mac), "https://" + prefix + "unpair");
}

TEST(RelayURLs, KeepsOnlyTheHostAndPortOfTheBase) {
  const std::vector<std::pair<std::string, std::string>> rows{
      {"https://relay.korvane.com/", "wss://relay.korvane.com"},
      {"https://relay.korvane.com/some/path?q=1#top", "wss://relay.korvane.com"},
      {"HTTPS://Relay.Korvane.com", "wss://Relay.Korvane.com"},
      {"https://127.0.0.1:8443", "wss://127.0.0.1:8443"},
      {"https://127.0.0.1:08443/", "wss://127.0.0.1:8443"},
      {"https://[::1]:9000", "wss://[::1]:9000"},
      {"https://[::1]", "wss://[::1]"},
      {"https://localhost:", "wss://localhost"},
      {"https://user:password@relay.korvane.com", "wss://relay.korvane.com"},
  };
  for (const auto& [base, origin] : rows) {
    const auto relay = Relay::fromBaseURL(base);
    ASSERT_TRUE(relay) << base;
    EXPECT_EQ(relay->socketURL(mac), origin + "/v1/macs/" + mac.lowercased() + "/socket") << base;
  }
}

TEST(RelayURLs, NamesTheHostAndPortToConnectTo) {
  const std::vector<std::tuple<std::string, std::string, std::uint16_t>> rows{
      {"https://relay.korvane.com/", "relay.korvane.com", 443},
      {"https://127.0.0.1:08443/", "127.0.0.1", 8443},
      {"https://[::1]:9000", "::1", 9000},
      {"https://[::1]", "::1", 443},
      {"https://localhost:", "localhost", 443},
  };
  for (const auto& [base, host, port] : rows) {
    const auto relay = Relay::fromBaseURL(base);
    ASSERT_TRUE(relay) << base;
    EXPECT_EQ(relay->host(), host) << base;
    EXPECT_EQ(relay->port(), port) << base;
  }
}

TEST(RelayURLs, RefusesABaseThatNamesNoHTTPSHost) {
  for (const std::string& base : std::vector<std::string>{
           "", "relay.korvane.com", "localhost:8443", "http://relay.korvane.com",
           "wss://relay.korvane.com", "https://", "https:///v1", "https://relay .com",
           "https://relay.korvane.com:65536", "https://relay.korvane.com:0",
           std::string("https://relay\0.com", 18)}) {
    EXPECT_FALSE(Relay::fromBaseURL(base)) << base;
  }
}

}  // namespace
}  // namespace vantry
