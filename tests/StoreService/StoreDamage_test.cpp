/*
 * Checks what the store service does when it starts on files that were harmed or exposed to an
 * ordinary user while it was stopped. The fixture builds a locked state through a running service
 * and stops it; a test then changes the files, starts the service again and asks a fresh client
 * what it holds. Damage to the main file alone must bring back the last good copy, while damage to
 * both files, or an owner or mode that lets an ordinary user write, must end in a locked state.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/StoreService/StoreServiceFixture.hpp"
#include "tests/StoreService/TestUser.hpp"

namespace vantry {
namespace {

using ::testing::HasSubstr;

Domain domain(std::string_view name) { return *Domain::make(name); }

// A store whose user added a site, switched agent blocking on and locked; then the service is
// stopped and its files harmed.
class StoreDamageTest : public StoreServiceFixture {
 protected:
  std::filesystem::path storeFile = storeDirectory / ConfigurationFile::fileName;
  std::filesystem::path lastGood = storeDirectory / StoreKeeper::lastGoodFileName;

  // The service is stopped before a test touches the files, so the harm is met at the next start
  // and not by a service that already holds the state.
  void SetUp() override {
    StoreServiceFixture::SetUp();
    setUpFilter();
    ASSERT_EQ(commit(Edit::add(domain("kept.example"))), std::nullopt);
    ASSERT_EQ(commit(Edit::setBlocksAgents(true)), std::nullopt);
    ASSERT_EQ(commit(Edit::lock(700000000.0, Challenge::random())), std::nullopt);
    stopService();
  }

  // Truncates the file in place, so its owner and mode stay as they were and only the contents go
  // bad.
  static void scribble(const std::filesystem::path& file) {
    std::ofstream(file, std::ios::trunc) << "<plist>scribbled over";
  }

  // Being locked proves little alone, since the defaults are locked too; agent blocking is off in
  // the defaults, so finding it on shows that the user's own state came back. The state is asked
  // for over the socket, so the service must be running.
  bool holdsTheUsersState() {
    const auto state = storedState();
    return state.lock().isLocked() && state.blocklist().contains(domain("kept.example")) &&
           state.blocksAgents();
  }
};

TEST_F(StoreDamageTest, TheLastGoodCopyIsWrittenBesideTheFileAsTheFileIs) {
  struct stat file {};
  struct stat copy {};
  ASSERT_EQ(::stat(storeFile.c_str(), &file), 0);
  ASSERT_EQ(::stat(lastGood.c_str(), &copy), 0);
  EXPECT_EQ(copy.st_mode, file.st_mode);
  EXPECT_EQ(copy.st_uid, file.st_uid);
  // std::get throws when a read gave no configuration, so two unreadable files cannot pass as
  // equal.
  EXPECT_EQ(std::get<StoredFilterConfiguration>(ConfigurationFile(storeDirectory).read()),
            std::get<StoredFilterConfiguration>(
                ConfigurationFile(storeDirectory, StoreKeeper::lastGoodFileName, log).read()));
}

enum class Harm { damagedRecord, scribbledFile, removedFile };

class DamagedStoreTest : public StoreDamageTest, public ::testing::WithParamInterface<Harm> {
 protected:
  // Each case harms the main file only and leaves the last good copy as it was. A damaged record
  // sits in a file whose other contents are kept, a scribbled file loses everything it held, and a
  // removed one leaves nothing to read.
  void harm() {
    switch (GetParam()) {
      case Harm::damagedRecord:
        damageRecord(ConfigurationFile::fileName);
        return;
      case Harm::scribbledFile:
        scribble(storeFile);
        return;
      case Harm::removedFile:
        std::filesystem::remove(storeFile);
        return;
    }
  }
};

TEST_P(DamagedStoreTest, TheServiceActsOnTheLastGoodCopyAndSavesOverTheDamage) {
  harm();
  startService();
  EXPECT_TRUE(holdsTheUsersState());
  EXPECT_TRUE(logged("acting on the last good copy"));

  ASSERT_EQ(commit(Edit::add(domain("later.example"))), std::nullopt);
  // Read from the file and not through the service, which could answer rightly while the file was
  // still damaged. Finding kept.example here shows that the new save was built on the copy and not
  // begun afresh.
  const auto reading =
      std::get<StoredFilterConfiguration>(ConfigurationFile(storeDirectory).read());
  const auto record = StateRecord::read(reading.providerConfiguration->vendorConfiguration);
  ASSERT_TRUE(record.validState());
  EXPECT_TRUE(record.validState()->blocklist().contains(domain("kept.example")));
  EXPECT_TRUE(record.validState()->blocksAgents());
}

INSTANTIATE_TEST_SUITE_P(When, DamagedStoreTest,
                         ::testing::Values(Harm::damagedRecord, Harm::scribbledFile,
                                           Harm::removedFile),
                         [](const auto& info) {
                           switch (info.param) {
                             case Harm::damagedRecord:
                               return "ItsRecordIsDamaged";
                             case Harm::scribbledFile:
                               return "ItsFileIsScribbledOver";
                             case Harm::removedFile:
                               break;
                           }
                           return "ItsFileIsRemoved";
                         });

TEST_F(StoreDamageTest, WithoutAGoodCopyItFailsClosedOnTheDefaults) {
  for (const auto* damaged : {&storeFile, &lastGood}) {
    scribble(*damaged);
  }
  startService();
  const auto state = storedState();
  EXPECT_TRUE(state.lock().isLocked());
  EXPECT_EQ(state.blocklist(), Blocklist::defaults());
  EXPECT_FALSE(state.blocksAgents());
  EXPECT_TRUE(isEnabled());
  EXPECT_TRUE(logged("enforcing the locked defaults"));
}

// Harm that an ordinary user could do, had they been let write the store.
enum class Exposure { directoryOwned, directoryWritable, fileOwned, fileWritable, copyOwned };

class ExposedStoreTest : public StoreDamageTest, public ::testing::WithParamInterface<Exposure> {
 protected:
  // Destroyed before the base class's temporary directory, where removing the user still writes
  // its error output.
  TestUser user{directory.path()};

  // The owned cases change the owner but let nobody else write, and the writable cases keep the
  // owner and open the mode, so each case breaks one rule. An ASSERT in the lambda returns from
  // the lambda only.
  void expose() {
    const auto give = [&](const std::filesystem::path& path, mode_t mode) {
      ASSERT_EQ(::chown(path.c_str(), user.uid(), user.gid()), 0);
      ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    };
    switch (GetParam()) {
      case Exposure::directoryOwned:
        give(storeDirectory, 0755);
        return;
      case Exposure::directoryWritable:
        ASSERT_EQ(::chmod(storeDirectory.c_str(), 0777), 0);
        return;
      case Exposure::fileOwned:
        give(storeFile, 0644);
        return;
      case Exposure::fileWritable:
        ASSERT_EQ(::chmod(storeFile.c_str(), 0666), 0);
        return;
      case Exposure::copyOwned:
        give(lastGood, 0600);
        return;
    }
  }
};

TEST_P(ExposedStoreTest, TheServiceRefusesItsContentsAndFailsClosed) {
  if (!user.isMade()) {
    GTEST_SKIP() << "needs root to make a user";
  }
  // What the user could write: the computer unlocked.
  ASSERT_EQ(ConfigurationFile(storeDirectory)
                .write({.providerConfiguration = FilterProviderConfiguration{},
                        .localizedDescription = "Vantrykey",
                        .isEnabled = true}),
            std::nullopt);
  expose();
  // A failed ASSERT inside expose() does not end the test, so it has to be asked for here.
  ASSERT_FALSE(HasFatalFailure());
  startService();
  EXPECT_TRUE(logged("store refused"));
  EXPECT_TRUE(storedState().lock().isLocked());

  // commit() would return the error of a failed load as well; loading first shows that loads still
  // work, so the error below is the save's.
  ASSERT_EQ(await(*store, &FilterConfigurationStore::loadFromPreferences), std::nullopt);
  const auto saved = commit(Edit::add(domain("more.example")));
  ASSERT_TRUE(saved);
  EXPECT_THAT(saved->localizedDescription, HasSubstr("does not trust"));
}

INSTANTIATE_TEST_SUITE_P(With, ExposedStoreTest,
                         ::testing::Values(Exposure::directoryOwned, Exposure::directoryWritable,
                                           Exposure::fileOwned, Exposure::fileWritable,
                                           Exposure::copyOwned),
                         [](const auto& info) {
                           switch (info.param) {
                             case Exposure::directoryOwned:
                               return "TheDirectoryAUsers";
                             case Exposure::directoryWritable:
                               return "TheDirectoryWritableByAll";
                             case Exposure::fileOwned:
                               return "TheFileAUsers";
                             case Exposure::fileWritable:
                               return "TheFileWritableByAll";
                             case Exposure::copyOwned:
                               break;
                           }
                           return "TheCopyAUsers";
                         });

}  // namespace
}  // namespace vantry
