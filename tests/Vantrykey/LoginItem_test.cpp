/*
 * Checks how an autostart entry on disk serves as the login item: the status read from it, the
 * registration that writes it, the report when writing fails and the choice of its folder. The
 * fixture's tests use real files in a temporary home, so each one steers the outcome by what it
 * puts on disk before it asks for the status or calls registerLoginItem. Log and telemetry are
 * recorded, which tells a registration that did nothing from one that wrote or failed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "Vantrykey/LoginItemRegistration.hpp"
#include "Vantrykey/XdgAutostartLoginItem.hpp"
#include "tests/Support/RecordingLogSink.hpp"
#include "tests/Vantrykey/RecordingTelemetry.hpp"

namespace vantry {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using Status = LoginItemService::Status;

class LoginItemTest : public testing::Test {
 protected:
  QTemporaryDir home;
  // The space, dollar sign, quotes and percent sign each need care in an Exec key. This path and
  // the next are built from `home`, which must stay declared above them.
  QString program = home.path() + "/bin/Vantry key $HOME \"q\" 100%";
  QString autostart = home.path() + "/config/autostart";
  RecordingTelemetry telemetry;
  std::shared_ptr<RecordingLogSink> log = std::make_shared<RecordingLogSink>();

  void SetUp() override {
    ASSERT_TRUE(QDir().mkpath(home.path() + "/bin"));
    QFile file(program);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n");
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }

  void writeEntry(const QByteArray& text) {
    ASSERT_TRUE(QDir().mkpath(autostart));
    QFile file(autostart + "/com.korvane.vantrykey.desktop");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Opening with WriteOnly truncates, so a later call replaces the earlier entry. The text is
    // flushed when `file` goes out of scope, before the caller reads the status.
    file.write(text);
  }
};

TEST_F(LoginItemTest, TheEntrysPresenceAndHiddenKeyGiveTheStatus) {
  XdgAutostartLoginItem item(program, autostart);
  EXPECT_EQ(item.status(), Status::notRegistered);
  writeEntry("[Desktop Entry]\nType=Application\nHidden=true\n");
  EXPECT_EQ(item.status(), Status::requiresApproval);
  // Hidden counts only in the [Desktop Entry] group; the true in the action's group must not
  // change the status.
  writeEntry("[Desktop Entry]\nHidden=false\n[Desktop Action x]\nHidden=true\n");
  EXPECT_EQ(item.status(), Status::enabled);
  // The enabled entry is still there, so a missing program outweighs it.
  EXPECT_EQ(XdgAutostartLoginItem(home.path() + "/missing", autostart).status(), Status::notFound);
}

// In the written line $ becomes \$ inside the quotes and then \\$ in the file, while % is doubled
// to %%.
TEST_F(LoginItemTest, RegistrationWritesAnEntryThatStartsTheProgramAsItIsNamed) {
  XdgAutostartLoginItem item(program, autostart);
  registerLoginItem(item, telemetry.channel(), log);
  EXPECT_EQ(item.status(), Status::enabled);
  EXPECT_THAT(log->messages("app"), ElementsAre("login item registered"));

  QFile entry(item.entryPath());
  ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(entry.readAll());
  EXPECT_TRUE(text.startsWith("[Desktop Entry]\nType=Application\nName=Vantrykey\n"));
  // Quoted for the Exec key, then escaped once more as a string value.
  EXPECT_TRUE(text.contains("Exec=\"" + home.path() + R"(/bin/Vantry key \\$HOME \\"q\\" 100%%")"))
      << text.toStdString();

  // Registered once: an entry the user hid stays hidden.
  writeEntry("[Desktop Entry]\nHidden=true\n");
  log->clear();
  registerLoginItem(item, telemetry.channel(), log);
  EXPECT_EQ(item.status(), Status::requiresApproval);
  EXPECT_THAT(log->entries(), IsEmpty());
}

TEST_F(LoginItemTest, AFailedRegistrationIsLoggedAndReported) {
  QFile blocker(home.path() + "/config");
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));  // a file where the folder should be
  blocker.close();
  XdgAutostartLoginItem item(program, autostart);
  registerLoginItem(item, telemetry.channel(), log);
  ASSERT_EQ(log->entries().size(), 1u);
  EXPECT_EQ(log->entries()[0].level, LogLevel::error);
  EXPECT_TRUE(log->entries()[0].message.starts_with("login item registration failed: "));
  EXPECT_THAT(telemetry.failures, ElementsAre(Failure::loginItemFailed));
}

TEST(XdgAutostartLoginItem, HonoursAnAbsoluteXdgConfigHomeOnly) {
  const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", "/tmp/xdg-here");
  EXPECT_EQ(XdgAutostartLoginItem::defaultDirectory(), "/tmp/xdg-here/autostart");
  // A relative value is ignored, and the folder falls back to .config in the home directory.
  qputenv("XDG_CONFIG_HOME", "relative/path");
  EXPECT_EQ(XdgAutostartLoginItem::defaultDirectory(), QDir::homePath() + "/.config/autostart");
  qputenv("XDG_CONFIG_HOME", saved);
}

}  // namespace
}  // namespace vantry
