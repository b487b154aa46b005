/*
 * Checks how a process ID is turned into the application it belongs to. The first two tests give
 * unit names and Flatpak info text straight to the parsers. The last two go through the registry,
 * whose proc root is a constructor argument, so prepared directories stand in for live processes:
 * one tree comes from the fixtures, the other is built in a temporary directory. Throughout,
 * nullopt means that no application was recognised, which is also the expected answer for
 * malformed input.
 */
#include "Platform/ProcessFacts/DesktopApplicationRegistry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/ProcessFacts/DesktopApplicationUnit.hpp"
#include "Platform/ProcessFacts/FlatpakInfo.hpp"
#include "Platform/ProcessFacts/SnapApplicationUnit.hpp"
#include "tests/Platform/TemporaryDirectory.hpp"

namespace vantry {
namespace {

// Expected answers of both readers for one unit name. At most one of the two is set in a row,
// since no unit may be claimed by both.
struct UnitRow {
  std::string unit;
  std::optional<std::string> desktopID;
  std::optional<std::string> snapName;
};

TEST(ApplicationUnits, EachReaderTakesOnlyItsOwnApplicationUnits) {
  // Plain and escaped hyphens differ: in app-flatpak-org.example.My\x2dApp-99.scope the plain ones
  // set off the launcher and the number 99, while \x2d belongs to the ID and comes back as a
  // hyphen, giving org.example.My-App.
  const UnitRow rows[] = {
      {"app-gnome-org.mozilla.firefox-4711.scope", "org.mozilla.firefox", std::nullopt},
      {"app-org.gnome.Terminal@3a9f.service", "org.gnome.Terminal", std::nullopt},
      {"app-flatpak-org.example.My\\x2dApp-99.scope", "org.example.My-App", std::nullopt},
      {"snap.firefox.firefox-2a9c5b7e-1f0d-4c43-9d7b-5c1e0f3a6b21.scope", std::nullopt, "firefox"},
      {"snap.code.code.4b0a1c2d-5e6f-4a7b-8c9d-0e1f2a3b4c5d.scope", std::nullopt, "code"},  // older
      {"snap.firefox_beta.firefox-77.scope", std::nullopt, "firefox_beta"},  // a parallel install
      {"snap.lxd.daemon.service", std::nullopt, std::nullopt},
      {"snap.lxd.hook.configure-5b1d.scope", std::nullopt, std::nullopt},
      {"snap..firefox-77.scope", std::nullopt, std::nullopt},
      {"snap.firefox.scope", std::nullopt, std::nullopt},
      {"snapd.socket", std::nullopt, std::nullopt},
      {"session-2.scope", std::nullopt, std::nullopt},
      {"dbus.service", std::nullopt, std::nullopt},
      {"user@1000.service", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(desktopApplicationID(row.unit), row.desktopID) << row.unit;
    EXPECT_EQ(snapApplicationName(row.unit), row.snapName) << row.unit;
  }
}

TEST(FlatpakInfo, OnlyTheApplicationSectionsNameIsAnApplicationId) {
  // The second row has a name in an earlier section, which must not win, and also tolerates CRLF
  // endings and blanks around key and value. A key that merely starts with "name" does not count,
  // nor does an ID without a dot, such as "tool".
  const std::pair<std::string, std::optional<std::string>> rows[] = {
      {"[Application]\nname=org.gnome.Maps\nruntime=runtime/org.gnome.Platform/x86_64/45\n",
       "org.gnome.Maps"},
      {"[Instance]\nname=org.example.Other\n\n[Application]\r\n  name = org.example.Tool \r\n",
       "org.example.Tool"},
      {"# comment\n[Application]\nruntime=x\nname=org.example.My-App_2", "org.example.My-App_2"},
      {"[Runtime]\nname=org.freedesktop.Platform\n", std::nullopt},
      {"[Application]\nnames=org.example.Tool\n", std::nullopt},
      {"[Application]\nname=org.example.Tool;rm\n", std::nullopt},
      {"[Application]\nname=../../etc\n", std::nullopt},
      {"[Application]\nname=tool\n", std::nullopt},
      {"[Application]\nname=\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, id] : rows) {
    EXPECT_EQ(flatpakApplicationID(text), id) << text;
  }
}

// Returns an optional so that it compares directly with the registry's answer; only the ID differs
// between expected results.
std::optional<RunningApplicationFacts> regularApp(std::string id) {
  return RunningApplicationFacts{0, std::nullopt, std::move(id)};
}

TEST(DesktopApplicationRegistry, FindsDesktopFlatpakAndSnapApplicationsInAProcRoot) {
  const DesktopApplicationRegistry registry(VANTRY_TEST_FIXTURES "/proc");
  const std::pair<std::int32_t, std::optional<RunningApplicationFacts>> rows[] = {
      {101, regularApp("org.mozilla.firefox")},  // a desktop application's scope
      {102, regularApp("org.gnome.Maps")},       // Flatpak, in the scope Flatpak made for it
      {103, regularApp("firefox")},              // a snap application's scope
      {104, std::nullopt},                       // a terminal's shell, in a scope of its own
      {105, regularApp("org.example.Tool")},     // Flatpak, started from a login shell
      {106, std::nullopt},                       // a snap's service
      {107, std::nullopt},                       // a snap's hook
      {108, std::nullopt},                       // a Flatpak runtime's sandbox, no application
      {109, regularApp("org.kde.konsole")},      // in a sub-group of an application's service
      {110, std::nullopt},                       // gone
      {0, std::nullopt},
      {-1, std::nullopt},
  };
  for (const auto& [pid, facts] : rows) {
    EXPECT_EQ(registry.runningApplication(pid), facts) << pid;
  }
}

TEST(DesktopApplicationRegistry, ReadsNoFlatpakInfoThatIsNotAPlainFileOfFlatpaksSize) {
  TemporaryDirectory proc;
  const std::string valid = "[Application]\nname=org.example.Tool\n";
  // Leaves .flatpak-info uncreated and returns its path, so each case can put its own kind of
  // entry there. The session-2.scope unit names no application, so an ID can only come from that
  // entry.
  const auto makeProcess = [&](int pid) {
    const auto root = proc.path() / std::to_string(pid) / "root";
    std::filesystem::create_directories(root);
    std::ofstream(proc.path() / std::to_string(pid) / "cgroup")
        << "0::/user.slice/user-1000.slice/session-2.scope\n";
    return root / ".flatpak-info";
  };
  const auto realFile = proc.path() / "real-flatpak-info";
  std::ofstream(realFile) << valid;

  // A pipe nobody writes to would hold the filter's thread for good.
  ASSERT_EQ(::mkfifo(makeProcess(201).c_str(), 0600), 0);
  std::filesystem::create_symlink(realFile, makeProcess(202));
  // The valid 36 bytes come first, so the file exceeds the limit by 36 and a reader that merely
  // cut it off at the limit would still find the name.
  std::ofstream(makeProcess(203)) << valid << std::string(flatpakInfoMaximumBytes, '#');
  std::ofstream(makeProcess(204)) << valid;

  const DesktopApplicationRegistry registry(proc.path().string());
  EXPECT_EQ(registry.runningApplication(201), std::nullopt);
  EXPECT_EQ(registry.runningApplication(202), std::nullopt);
  EXPECT_EQ(registry.runningApplication(203), std::nullopt);
  // The control case: the same layout with a plain, small file yields the ID, so the refusals
  // above are due to the entry's kind or size.
  EXPECT_EQ(registry.runningApplication(204), regularApp("org.example.Tool"));
}

}  // namespace
}  // namespace vantry
