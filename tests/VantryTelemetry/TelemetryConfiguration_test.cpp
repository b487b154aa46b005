/*
 * Builds configurations from property dictionaries and checks which services each one turns on. A
 * value counts only if it is text and something remains after trimming; otherwise it is treated as
 * absent. The two services are independent, but the PostHog host has no effect without a key.
 */
#include "VantryTelemetry/TelemetryConfiguration.hpp"

#include <gtest/gtest.h>

namespace vantry {
namespace {

using Configuration = TelemetryConfiguration;

TEST(TelemetryConfiguration, ReadsOnlyTrimmedNonEmptyTexts) {
  // A macro supplies the expected host, so the rows need not repeat its literal value.
  const std::string defaultHost = VANTRY_DEFAULT_ANALYTICS_HOST_FOR_TESTS;
  struct Row {
    const char* what;
    PropertyList::Dictionary info;
    std::optional<std::string> dsn;
    std::optional<Configuration::PostHog> postHog;
  };
  // Trimming covers Unicode spaces as well: U+00A0 in front and U+2028 behind the DSN both go. An
  // unusable host does not disable PostHog but gives way to the default, whereas an unusable key
  // leaves it off.
  const Row rows[] = {
      {"nothing", {}, std::nullopt, std::nullopt},
      {"DSN of spaces", {{"VantrySentryDSN", "   \t\n"}}, std::nullopt, std::nullopt},
      {"DSN trimmed, with Unicode spaces",
       {{"VantrySentryDSN", "\u00a0 https://k@h/1\u2028\n"}},
       "https://k@h/1",
       std::nullopt},
      {"DSN that is not text", {{"VantrySentryDSN", std::int64_t{5}}}, std::nullopt, std::nullopt},
      {"host alone", {{"VantryPostHogHost", "https://a.example"}}, std::nullopt, std::nullopt},
      {"key alone: the default host",
       {{"VantryPostHogKey", " phc_1 "}},
       std::nullopt,
       Configuration::PostHog{"phc_1", defaultHost}},
      {"key with an empty host",
       {{"VantryPostHogKey", "phc_1"}, {"VantryPostHogHost", " "}},
       std::nullopt,
       Configuration::PostHog{"phc_1", defaultHost}},
      {"key with a host that is not text",
       {{"VantryPostHogKey", "phc_1"}, {"VantryPostHogHost", true}},
       std::nullopt,
       Configuration::PostHog{"phc_1", defaultHost}},
      {"both",
       {{"VantrySentryDSN", "d"},
        {"VantryPostHogKey", "phc_2"},
        {"VantryPostHogHost", "\thttps://eu.example\n"}},
       "d",
       Configuration::PostHog{"phc_2", "https://eu.example"}},
      {"key that is data", {{"VantryPostHogKey", Bytes{'k'}}}, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    auto configuration = Configuration::fromInfoDictionary(row.info);
    EXPECT_EQ(configuration.sentryDSN, row.dsn) << row.what;
    EXPECT_EQ(configuration.postHog, row.postHog) << row.what;
    // None of the rows sets an environment, so each one must give production.
    EXPECT_EQ(configuration.environment, Configuration::Environment::production) << row.what;
  }
  EXPECT_EQ(to_string(Configuration::Environment::debug), "debug");
  EXPECT_EQ(to_string(Configuration::Environment::production), "production");
}

}  // namespace
}  // namespace vantry
