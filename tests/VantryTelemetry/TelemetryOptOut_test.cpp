/*
 * Checks for pairs of environment value and setting whether telemetry counts as turned off, which
 * either of them can cause alone.
 */
#include "VantryTelemetry/TelemetryOptOut.hpp"

#include <gtest/gtest.h>

namespace vantry {
namespace {

TEST(TelemetryOptOut, EitherTheEnvironmentOrTheSettingTurnsTelemetryOff) {
  struct Row {
    std::string_view environment;
    std::string_view setting;
    bool off;
  };
  // Case does not matter, but spaces do: " on" is not recognised and turns telemetry off, while an
  // empty value does not.
  const Row rows[] = {
      {"", "", false},   {"on", "", false}, {"", "TRUE", false},    {"Yes", "1", false},
      {"off", "", true}, {"", "off", true}, {"OFF", "on", true},    {"on", "false", true},
      {"0", "", true},   {"", "no", true},  {"disabled", "", true}, {" on", "", true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(telemetryTurnedOff(row.environment, row.setting), row.off)
        << "environment \"" << row.environment << "\", setting \"" << row.setting << "\"";
  }
}

}  // namespace
}  // namespace vantry
