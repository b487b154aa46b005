/*
 * Checks the verdict on who can change the filter's stored configuration file. Each case builds a
 * store with a chosen owner and mode for both the directory and the file, and expects ok only when
 * root owns both and nobody else may write to either. Giving files to another user needs root, so
 * that test is skipped otherwise; the test of a missing store runs for any user.
 */
#include "tools/vantryctl/StoreReach.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/ContentFilter/ConfigurationFile.hpp"
#include "tests/vantryctl/FixtureTree.hpp"

namespace vantry {
namespace {

// Any uid other than 0 would serve here.
constexpr uid_t nobody = 65534;

TEST(StoreReach, OnlyAStoreRootHoldsAloneIsOutOfReach) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to give the store to root and to another user";
  }
  struct Row {
    uid_t directoryOwner;
    mode_t directoryMode;
    uid_t fileOwner;
    mode_t fileMode;
    CheckLevel level;
    std::string says;
  };
  // Directory and file are varied separately, since write access to the directory is enough to
  // replace a file that root owns. Each row that warns has one reason to, and the text it expects
  // names that reason.
  const std::vector<Row> rows{
      {0, 0755, 0, 0644, CheckLevel::ok, "is root's and writable by nobody else"},
      {0, 0700, 0, 0600, CheckLevel::ok, "is root's and writable by nobody else"},
      {nobody, 0700, nobody, 0600, CheckLevel::warn, "is owned by"},
      {0, 0755, nobody, 0600, CheckLevel::warn, "is owned by"},
      {nobody, 0755, 0, 0644, CheckLevel::warn, "is owned by"},
      {0, 0777, 0, 0644, CheckLevel::warn, "is writable by others than root (mode 777)"},
      {0, 0755, 0, 0664, CheckLevel::warn, "is writable by others than root (mode 664)"},
  };
  for (const auto& row : rows) {
    const FixtureTree tree;
    const auto file = tree.write(std::string("store/") + ConfigurationFile::fileName, "x");
    const auto directory = file.parent_path();
    ASSERT_EQ(::chown(file.c_str(), row.fileOwner, 0), 0);
    // Set explicitly, because the mode a new file gets depends on the umask of the test run.
    ASSERT_EQ(::chmod(file.c_str(), row.fileMode), 0);
    ASSERT_EQ(::chown(directory.c_str(), row.directoryOwner, 0), 0);
    ASSERT_EQ(::chmod(directory.c_str(), row.directoryMode), 0);
    const auto check = storeReachCheck(directory);
    EXPECT_EQ(check.level, row.level) << check.meaning;
    EXPECT_NE(check.meaning.find(row.says), std::string::npos) << check.meaning;
    if (row.level == CheckLevel::warn) {
      EXPECT_NE(check.meaning.find("can open a locked computer by editing it"), std::string::npos);
    }
  }
}

TEST(StoreReach, AMissingStoreIsNamed) {
  const FixtureTree tree;
  // The first directory does not exist and the second exists without a configuration file; both
  // must name the full path of the file that was looked for.
  for (const auto& directory : {tree.root() / "never", tree.folder("empty")}) {
    const auto check = storeReachCheck(directory);
    EXPECT_EQ(check.level, CheckLevel::warn);
    EXPECT_TRUE(check.meaning.starts_with("no store at " +
                                          (directory / ConfigurationFile::fileName).string()))
        << check.meaning;
  }
}

}  // namespace
}  // namespace vantry
