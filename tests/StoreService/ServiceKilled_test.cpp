/*
 * Kills the filter program with SIGKILL during a run of saves, forty rounds on one store
 * directory, and checks after each kill that the store file can still be read. A separate writer
 * process prints the names whose saves were acknowledged, and the test gathers them across the
 * rounds. One last start then loads the store through a client and looks for each gathered name in
 * its blocklist.
 */
#include <gtest/gtest.h>

#include <future>
#include <random>
#include <sstream>

#include "Platform/ContentFilter/ConfigurationFile.hpp"
#include "VantryCore/StateRecord.hpp"
#include "VantryStore/ServiceConfigurationStore.hpp"
#include "tests/StoreService/FilterProcessFixture.hpp"
#include "tests/Support/AwaitStore.hpp"

namespace vantry {
namespace {

// The filter program keeping the store as the system service does, killed and started again.
class KilledService : public FilterProcessFixture {};

TEST_F(KilledService, KilledDuringSavesItLosesNoAcknowledgedEditAndStaysReadable) {
  constexpr int rounds = 40;
  std::mt19937 random(std::random_device{}());
  std::vector<std::string> acknowledged;
  {
    const auto filter = startFilter();
    ASSERT_TRUE(answers()) << "the filter's service did not start";
    ASSERT_EQ(setUp(), (nlohmann::json{{"result", "saved"}}));
    filter->kill(SIGTERM);
  }
  for (int round = 0; round < rounds; ++round) {
    const auto filter = startFilter();
    ASSERT_TRUE(answers()) << "round " << round << ": the service did not come back";
    // The round number goes into the prefix, so round 7 adds r7-0.example up to r7-29.example, and
    // no later round can add a lost name again and hide the loss.
    ChildProcess writer({VANTRY_SERVICE_WRITER, socket.string(), "r" + std::to_string(round), "30"},
                        directory.path() / "writer.err");
    // Killed after a random number of acknowledged saves, while the next may be under way.
    const int after = std::uniform_int_distribution<int>(0, 8)(random);
    for (int seen = 0; seen < after && writer.readLine(); ++seen) {
    }
    // SIGKILL cannot be caught, so the service gets no chance to finish a write or tidy up, unlike
    // the SIGTERM used outside the rounds.
    filter->kill(SIGKILL);
    filter->wait();
    std::istringstream lines(writer.wait().out);
    for (std::string line; std::getline(lines, line);) {
      acknowledged.push_back(line);
    }
    // Whatever the moment, the file holds a whole configuration.
    ASSERT_TRUE(
        std::holds_alternative<StoredFilterConfiguration>(ConfigurationFile(storeDirectory).read()))
        << "round " << round << " left an unreadable store";
  }

  const auto filter = startFilter();
  ASSERT_TRUE(answers());
  ServiceConfigurationStore reader(socket);
  ASSERT_EQ(await(reader, &FilterConfigurationStore::loadFromPreferences), std::nullopt);
  const auto reading = StateRecord::read(reader.providerConfiguration()->vendorConfiguration);
  ASSERT_NE(reading.validState(), nullptr);
  for (const auto& name : acknowledged) {
    EXPECT_TRUE(reading.validState()->blocklist().contains(*Domain::make(name)))
        << name << " was acknowledged and lost";
  }
  // With no names gathered the loop above would check nothing and pass, so at least one save must
  // have been acknowledged.
  EXPECT_FALSE(acknowledged.empty());
  filter->kill(SIGTERM);
}

}  // namespace
}  // namespace vantry
