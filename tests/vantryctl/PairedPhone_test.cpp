/*
 * Tests whether the application's settings text counts as showing a paired phone, where those
 * settings lie, and the check level that follows. A phone counts as paired only if the General
 * section holds a valid public key.
 */
#include "tools/vantryctl/PairedPhone.hpp"

#include <gtest/gtest.h>

namespace vantry {
namespace {

// The P-256 base point as an uncompressed point: a public key; and a point off the curve.
constexpr std::string_view publicKey =
    "BGsX0fLhLEJH-Lzm5WOkQPJ3A32BLeszoPShOUXYmMKWT-NC4v4af5uO5-tKfA-eFivOM1drMV7Oy7ZAaDe_UfU";
// Q replaces U at the end, which turns the last byte from F5 into F4. Length and first byte still
// fit, so only the curve equation can refuse it.
constexpr std::string_view offCurve =
    "BGsX0fLhLEJH-Lzm5WOkQPJ3A32BLeszoPShOUXYmMKWT-NC4v4af5uO5-tKfA-eFivOM1drMV7Oy7ZAaDe_UfQ";

TEST(PairedPhone, APairedPhoneIsAPublicKeyInTheGeneralSettings) {
  const std::string mac = "vantry.macID=af8e6c46-693e-46a9-9ad2-0ee5cbf2ff51\n";
  // CRLF is accepted, but quotes around the key are not, nor is a key before any section.
  const std::vector<std::pair<std::string, bool>> rows{
      {"[General]\n" + mac + "vantry.phoneKey=" + std::string(publicKey) + "\n", true},
      {"[General]\r\nvantry.phoneKey=" + std::string(publicKey) + "\r\n", true},
      {"[General]\n" + mac, false},
      {"[General]\nvantry.phoneKey=" + std::string(offCurve) + "\n", false},
      {"[General]\nvantry.phoneKey=\n", false},
      {"[General]\nvantry.phoneKey=\"" + std::string(publicKey) + "\"\n", false},
      {"[Other]\nvantry.phoneKey=" + std::string(publicKey) + "\n", false},
      {"vantry.phoneKey=" + std::string(publicKey) + "\n", false},
      {"", false},
  };
  for (const auto& [settings, paired] : rows) {
    EXPECT_EQ(holdsPhoneKey(settings), paired) << settings;
  }
  EXPECT_EQ(applicationSettingsFile("/home/u/.config"),
            "/home/u/.config/korvane.com/Vantrykey.conf");
  EXPECT_EQ(pairedPhoneCheck(true).level, CheckLevel::ok);
  EXPECT_EQ(pairedPhoneCheck(false).level, CheckLevel::warn);
}

}  // namespace
}  // namespace vantry
