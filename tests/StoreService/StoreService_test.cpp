/*
 * Drives a running store service through its socket and checks which changes it takes, which it
 * refuses and who hears of them. Requests reach it through the application's client, from separate
 * writer processes, and as raw JSON that skips the steps a client takes first. The resulting state
 * is read back by a fresh client, so a test sees what the service holds and not what the saving
 * client has in memory.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "VantryStore/StoreWire.hpp"
#include "tests/StoreService/ChildProcess.hpp"
#include "tests/StoreService/StoreServiceFixture.hpp"

namespace vantry {
namespace {

using testing::HasSubstr;

Domain domain(std::string_view name) { return *Domain::make(name); }

class StoreServiceTest : public StoreServiceFixture {};

TEST_F(StoreServiceTest, EveryAcknowledgedEditOfTwoWriterProcessesSurvives) {
  setUpFilter();
  constexpr int perWriter = 150;
  // Both writers are started before either is waited for, so their edits can overlap. Their
  // prefixes differ, which gives 300 distinct names, first-0.example to second-149.example.
  ChildProcess first({VANTRY_SERVICE_WRITER, socket.string(), "first", std::to_string(perWriter)},
                     directory.path() / "first.err");
  ChildProcess second({VANTRY_SERVICE_WRITER, socket.string(), "second", std::to_string(perWriter)},
                      directory.path() / "second.err");
  std::vector<std::string> acknowledged;
  for (auto* writer : {&first, &second}) {
    const auto finished = writer->wait();
    EXPECT_EQ(finished.exitCode, 0) << finished.err;
    std::istringstream lines(finished.out);
    for (std::string line; std::getline(lines, line);) {
      acknowledged.push_back(line);
    }
  }
  ASSERT_EQ(acknowledged.size(), 2u * perWriter);
  const auto state = storedState();
  for (const auto& name : acknowledged) {
    EXPECT_TRUE(state.blocklist().contains(domain(name))) << name << " was lost";
  }
  // The exact size also catches names that no writer reported: the defaults plus 2 * 150 = 300.
  EXPECT_EQ(state.blocklist().size(), Blocklist::defaults().size() + 2 * perWriter);
}

TEST_F(StoreServiceTest, WhileLockedTheServiceRefusesWhatLoosensAndTakesWhatTightens) {
  setUpFilter();
  const auto listed = Blocklist::defaults().sorted().front();
  ASSERT_EQ(commit(Edit::lock(700000000.0, Challenge::random())), std::nullopt);

  // Sent raw, because commit() applies the edit to the loaded state first and could stop at a
  // refusal there without asking the service.
  EXPECT_EQ(ask({{"request", "edit"}, {"edit", StoreWire::encode(Edit::remove(listed))}}),
            (nlohmann::json{{"refusal", "loosensWhileLocked"}}));
  EXPECT_EQ(
      ask({{"request", "edit"},
           {"edit", StoreWire::encode(Edit::unlock(Challenge::random(), Challenge::random()))}}),
      (nlohmann::json{{"refusal", "unproven"}}));
  EXPECT_TRUE(logged("refused edit=remove"));

  EXPECT_EQ(commit(Edit::add(domain("added.example"))), std::nullopt);
  EXPECT_EQ(commit(Edit::setBlocksAgents(true)), std::nullopt);
  const auto state = storedState();
  EXPECT_TRUE(state.lock().isLocked());
  EXPECT_TRUE(state.blocklist().contains(listed));
  EXPECT_TRUE(state.blocklist().contains(domain("added.example")));
}

TEST_F(StoreServiceTest, ARefusalReachesTheSavingClientByName) {
  setUpFilter();
  const auto listed = Blocklist::defaults().sorted().front();
  // Loaded while unlocked; locked by another client before the save.
  ASSERT_EQ(await(*store, &FilterConfigurationStore::loadFromPreferences), std::nullopt);
  auto configuration = *store->providerConfiguration();
  ServiceConfigurationStore other(socket);
  ASSERT_EQ(commit(other, Edit::lock(700000000.0, Challenge::random())), std::nullopt);

  const auto remove = Edit::remove(listed);
  const auto removed = std::get<VantryState>(
      StateRecord::read(configuration.vendorConfiguration).state().applying(remove));
  configuration.vendorConfiguration =
      StateRecord::writing(removed, std::move(configuration.vendorConfiguration));
  store->setProviderConfiguration(configuration);
  // commit() would load again and see the other client's lock. sendEdit() keeps the stale,
  // unlocked state, so the refusal has to come from the service.
  const auto refused = sendEdit(*store, remove);
  ASSERT_TRUE(refused);
  EXPECT_THAT(refused->localizedDescription, HasSubstr("loosensWhileLocked"));
  EXPECT_TRUE(storedState().blocklist().contains(listed));
}

TEST_F(StoreServiceTest, ASaveThatWritesTheStateInPlaceOfAnEditIsRefused) {
  setUpFilter();
  ASSERT_EQ(await(*store, &FilterConfigurationStore::loadFromPreferences), std::nullopt);
  auto configuration = *store->providerConfiguration();
  const auto added = std::get<VantryState>(StateRecord::read(configuration.vendorConfiguration)
                                               .state()
                                               .applying(Edit::add(domain("written.example"))));
  configuration.vendorConfiguration =
      StateRecord::writing(added, std::move(configuration.vendorConfiguration));
  store->setProviderConfiguration(configuration);
  // This save carries the changed record but no edit. It must fail even though the store is
  // unlocked and the same site sent as an edit would be taken.
  EXPECT_TRUE(await(*store, &FilterConfigurationStore::saveToPreferences));
  EXPECT_FALSE(storedState().blocklist().contains(domain("written.example")));
}

TEST_F(StoreServiceTest, EveryClientIsToldOfEachChange) {
  setUpFilter();
  ServiceConfigurationStore observer(socket);
  // Declared before the observation, so they are still alive when it is destroyed. Observing
  // starts after the set-up save, so the two notifications expected are those of the commits
  // below.
  std::mutex mutex;
  std::condition_variable changed;
  int notifications = 0;
  const auto observation = observer.observeConfigurationChanges([&] {
    std::lock_guard lock(mutex);
    ++notifications;
    changed.notify_all();
  });
  ASSERT_EQ(commit(Edit::add(domain("one.example"))), std::nullopt);
  ASSERT_EQ(commit(Edit::add(domain("two.example"))), std::nullopt);
  std::unique_lock lock(mutex);
  // The predicate is tested before the first wait, so notifications that came earlier count. Two
  // changes merged into one notification would leave the count at 1 and fail after 15 seconds.
  EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(15), [&] { return notifications == 2; }));
}

TEST_F(StoreServiceTest, MalformedRequestsGetAnErrorAndChangeNothing) {
  setUpFilter();
  const auto before = storedState();
  for (const auto& request : {
           nlohmann::json{{"request", "edit"}},
           nlohmann::json{{"request", "edit"}, {"edit", {{"case", "remove"}, {"domain", "a b"}}}},
           nlohmann::json{{"request", "pair"}, {"mac", "x"}, {"phoneKey", "y"}},
           nlohmann::json{{"request", "rewrite"}, {"state", "unlocked"}},
       }) {
    // A refused edit comes back under "refusal", so asking for "error" tells a malformed request
    // from an edit that was judged and turned down.
    EXPECT_TRUE(ask(request).contains("error")) << request.dump();
  }
  EXPECT_EQ(storedState(), before);
}

}  // namespace
}  // namespace vantry
