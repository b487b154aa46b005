#include <gtest/gtest.h>

#include <fstream>

#include "Platform/ContentFilter/ConfigurationFile.hpp"
#include "VantryStore/StoreKeeper.hpp"
#include "VantryStore/StoreWire.hpp"
#include "tests/StoreService/FilterProcessFixture.hpp"

namespace vantry {
namespace {

constexpr auto lockedLine = "state from=stored locked=true";
constexpr auto unlockedLine = "locked=false";

// The filter program with its store service: the filter enforces the state the service holds.
class FilterFollowsService : public FilterProcessFixture {
 protected:
  std::filesystem::path storeFile = storeDirectory / ConfigurationFile::fileName;
  std::filesystem::path lastGood = storeDirectory / StoreKeeper::lastGoodFileName;
};

TEST_F(FilterFollowsService, RemovingTheStoreFileLeavesTheFilterLockedAndTheFileComesBack) {
  const auto filter = startFilter();
  ASSERT_TRUE(answers());
  ASSERT_EQ(setUp(), (nlohmann::json{{"result", "saved"}}));
  const auto locking =
      ask({{"request", "edit"},
           {"edit", StoreWire::encode(Edit::lock(700000000.0, Challenge::random()))}});
  ASSERT_EQ(locking.value("result", ""), "saved") << locking.dump();
  ASSERT_TRUE(eventually([&] { return logged().find(lockedLine) != std::string::npos; }));
  const auto beforeRemoval = logged().size();

  // The copy first: only the file's going is what the service hears of.
  std::filesystem::remove(lastGood);
  std::filesystem::remove(storeFile);
  // A filter that read the file again would log its state; a service that writes it again
  // makes it reappear.
  const auto reloaded = [&] {
    return logged().find(unlockedLine, beforeRemoval) != std::string::npos;
  };
  ASSERT_TRUE(eventually([&] {
    return reloaded() || (std::filesystem::exists(storeFile) && std::filesystem::exists(lastGood));
  }));
  EXPECT_FALSE(reloaded()) << logged().substr(beforeRemoval);
  EXPECT_TRUE(std::filesystem::exists(storeFile));
  EXPECT_NE(logged().find("removed under the running service", beforeRemoval), std::string::npos);

  // Changes still reach the filter, from the service, still locked.
  ASSERT_EQ(ask({{"request", "edit"},
                 {"edit", StoreWire::encode(Edit::add(*Domain::make("added.example")))}})
                .value("result", ""),
            "saved");
  EXPECT_TRUE(eventually([&] {
    return logged().find("locked=true agents=false domains=4", beforeRemoval) != std::string::npos;
  }));
  EXPECT_FALSE(reloaded());
}

TEST_F(FilterFollowsService, AStoreItCannotReadLeavesItRunningLockedRatherThanExiting) {
  std::filesystem::create_directories(storeDirectory);
  std::filesystem::permissions(storeDirectory, std::filesystem::perms::owner_all);
  std::ofstream(storeFile) << "<plist>not a configuration";

  const auto filter = startFilter();
  ASSERT_TRUE(eventually([&] {
    const auto text = logged();
    return text.find(lockedLine) != std::string::npos ||
           text.find("did not start") != std::string::npos;
  }));
  EXPECT_NE(logged().find(lockedLine), std::string::npos) << logged();
  EXPECT_NE(logged().find("enforcing the locked defaults"), std::string::npos);
  ASSERT_TRUE(answers());
  filter->kill(SIGTERM);
  EXPECT_EQ(filter->wait().exitCode, 0);
}

}  // namespace
}  // namespace vantry
