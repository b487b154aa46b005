/*
 * Feeds argument lists to ProxySettings::fromArguments and checks both alternatives of the variant
 * it returns: the parsed settings, or a string naming the option that was refused. The error texts
 * are compared word for word, so rewording a message means changing its row here.
 */
#include "Platform/ProxyFlowSource/ProxySettings.hpp"

#include <gtest/gtest.h>

namespace vantry {
namespace {

using namespace std::chrono_literals;

TEST(ProxySettings, LimitsAndTimeOutsComeFromTheirOptions) {
  const auto parsed = ProxySettings::fromArguments(
      {"--max-connections", "64", "--max-connections-per-user", "8", "--idle-timeout", "30",
       "--half-close-timeout", "5", "--threads", "2"});
  // The string is read only when the assertion fails, which is when the variant holds it; on
  // success std::get<std::string> would throw.
  ASSERT_TRUE(std::holds_alternative<ProxySettings>(parsed)) << std::get<std::string>(parsed);
  const auto& settings = std::get<ProxySettings>(parsed);
  EXPECT_EQ(settings.maximumConnections, 64u);
  EXPECT_EQ(settings.maximumConnectionsPerUser, 8u);
  EXPECT_EQ(settings.idleTimeout, 30s);
  EXPECT_EQ(settings.halfCloseTimeout, 5s);
  EXPECT_EQ(settings.threads, 2u);
}

TEST(ProxySettings, NamesWhatItCannotTake) {
  const struct {
    std::vector<std::string> arguments;
    std::string error;
  } rows[] = {
      {{"--idle-timeout", "0"}, "--idle-timeout wants a positive number, not 0"},
      {{"--half-close-timeout", "soon"}, "--half-close-timeout wants a positive number, not soon"},
      {{"--max-connections-per-user", "-1"},
       "--max-connections-per-user wants a positive number, not -1"},
      {{"--idle-timeout"}, "option without a value: --idle-timeout"},
  };
  for (const auto& row : rows) {
    const auto parsed = ProxySettings::fromArguments(row.arguments);
    // Has to stop the test, since the std::get below throws if the arguments were accepted after
    // all.
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << row.error;
    EXPECT_EQ(std::get<std::string>(parsed), row.error);
  }
}

}  // namespace
}  // namespace vantry
