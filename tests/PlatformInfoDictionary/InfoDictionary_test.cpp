/*
 * Checks where the program looks for its Info.plist, how one such file is read, and how the two
 * steps combine. The first tests pass explicit paths to infoDictionaryLocations and
 * loadInfoDictionary. The LoadInstalledInfoDictionary tests then call loadInfoDictionary without
 * an argument, steering it through XDG_DATA_DIRS. That variable belongs to the whole process, so
 * the fixture saves it before each test and puts it back afterwards.
 */
#include "Platform/InfoDictionary/InfoDictionary.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/Platform/TemporaryDirectory.hpp"

namespace vantry {
namespace {

const std::filesystem::path fixtures = VANTRY_TEST_FIXTURES;

TEST(InfoDictionaryLocations, BesideTheProgramFirstThenEachAbsoluteDataDirectory) {
  struct Row {
    std::filesystem::path executable;
    std::string_view xdgDataDirs;
    std::vector<std::filesystem::path> expected;
  };
  // An empty list falls back to the two standard directories, but a list holding only a relative
  // entry does not: the last row expects just the program's own place. Relative and empty entries
  // are skipped, and an empty executable path adds no place of its own.
  const Row rows[] = {
      {"/opt/vantrykey/bin/Vantrykey",
       "",
       {"/opt/vantrykey/share/vantrykey/Info.plist", "/usr/local/share/vantrykey/Info.plist",
        "/usr/share/vantrykey/Info.plist"}},
      {"/srv/src/build/Vantrykey/Vantrykey",
       "/data/one:relative/dir::/data/two/",
       {"/srv/src/build/share/vantrykey/Info.plist", "/data/one/vantrykey/Info.plist",
        "/data/two/vantrykey/Info.plist"}},
      {"", "/data", {"/data/vantrykey/Info.plist"}},
      {"/usr/bin/Vantrykey", "relative", {"/usr/share/vantrykey/Info.plist"}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(infoDictionaryLocations(row.executable, row.xdgDataDirs), row.expected)
        << row.executable << " with " << row.xdgDataDirs;
  }
}

TEST(LoadInfoDictionary, ReadsEveryEntryOfTheFileAsWritten) {
  const auto dictionary = loadInfoDictionary(fixtures / "Info.plist");
  ASSERT_TRUE(dictionary);
  // The spaces around the key must survive, and the version must arrive as an integer, not as
  // text.
  const PropertyList::Dictionary expected{
      {"CFBundleIdentifier", "com.korvane.vantrykey"},
      {"CFBundleVersion", std::int64_t{7}},
      {"VantryPostHogHost", "https://analytics.example"},
      {"VantryPostHogKey", "  phc_project  "},
      {"VantrySentryDSN", "https://public@reports.example/42"},
  };
  EXPECT_EQ(*dictionary, expected);
}

TEST(LoadInfoDictionary, GivesNothingForAFileThatIsNotADictionary) {
  for (const char* name :
       {"missing.plist", "empty.plist", "not-xml.plist", "truncated.plist", "array-root.plist"}) {
    EXPECT_EQ(loadInfoDictionary(fixtures / name), std::nullopt) << name;
  }
  EXPECT_EQ(loadInfoDictionary(fixtures), std::nullopt) << "a directory";
}

// Points XDG_DATA_DIRS at two directories of its own for one test.
class LoadInstalledInfoDictionary : public testing::Test {
 protected:
  TemporaryDirectory root;
  const std::filesystem::path first = root.path() / "first";
  const std::filesystem::path second = root.path() / "second";

  void SetUp() override {
    // Copied before setenv below, which may invalidate the pointer that getenv returned.
    if (const char* value = std::getenv("XDG_DATA_DIRS")) {
      saved_ = value;
    }
    ::setenv("XDG_DATA_DIRS", (first.string() + ":" + second.string()).c_str(), 1);
    // The program's own place comes first; the test only works where it holds nothing.
    const auto own = infoDictionaryLocations(std::filesystem::read_symlink("/proc/self/exe"), "");
    if (std::filesystem::exists(own.front())) {
      GTEST_SKIP() << own.front() << " exists beside the test program";
    }
  }
  // Runs after a skip in SetUp too. A variable that was unset is unset again, not left as an empty
  // string.
  void TearDown() override {
    if (saved_) {
      ::setenv("XDG_DATA_DIRS", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_DIRS");
    }
  }

  // Call it once per directory: copy_file throws if the target already exists.
  void install(const std::filesystem::path& dataDirectory, const char* fixture) {
    std::filesystem::create_directories(dataDirectory / "vantrykey");
    std::filesystem::copy_file(fixtures / fixture, dataDirectory / "vantrykey" / "Info.plist");
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(LoadInstalledInfoDictionary, ReadsTheFirstDataDirectoryThatHoldsOne) {
  EXPECT_EQ(loadInfoDictionary(), std::nullopt);
  install(second, "Info.plist");
  EXPECT_EQ(loadInfoDictionary(), loadInfoDictionary(fixtures / "Info.plist"));
}

// The search stops at the first file that exists, so a file that cannot be read gives nothing even
// with a good one behind it.
TEST_F(LoadInstalledInfoDictionary, ABrokenFirstFileIsNotPassedOverForALaterOne) {
  install(first, "truncated.plist");
  install(second, "Info.plist");
  EXPECT_EQ(loadInfoDictionary(), std::nullopt);
}

}  // namespace
}  // namespace vantry
