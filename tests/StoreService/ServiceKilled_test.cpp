/*
 * Kills the filter program while another process saves through it, and checks that no save
 * reported to that process is missing later. Each round starts the filter on the same store
 * directory, runs a writer, kills the filter after a few of the writer's lines and collects the
 * domains it printed. A last start then serves the state in which all of them are looked up. Extra
 * domains are no failure, since a save may reach the file without its answer reaching the writer.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "Platform/ContentFilter/ConfigurationFile.hpp"
#include "Platform/ContentFilter/ServiceConfigurationStore.hpp"
#include "Platform/ContentFilter/StoreConnection.hpp"
#include "Platform/ContentFilter/StoreWire.hpp"
#include "VantryCore/StateRecord.hpp"
#include "tests/Platform/TemporaryDirectory.hpp"
#include "tests/StoreService/ChildProcess.hpp"

namespace vantry {
namespace {

// The filter program keeping the store as the system service does, killed and started again.
class KilledService : public ::testing::Test {
 protected:
  TemporaryDirectory directory;
  std::filesystem::path storeDirectory = directory.path() / "state";
  std::filesystem::path socket = directory.path() / "store.sock";

  // Returns without waiting for the service, so callers go through answers() before they send
  // anything. Port 0 lets the system choose a free port, which keeps restarts from colliding on an
  // address.
  std::unique_ptr<ChildProcess> startFilter() {
    auto filter = std::make_unique<ChildProcess>(
        std::vector<std::string>{VANTRY_FILTER_PROGRAM, "--listen", "127.0.0.1:0"},
        directory.path() / "filter.err",
        std::vector<std::string>{"VANTRY_STORE_DIR=" + storeDirectory.string(),
                                 std::string(StoreWire::socketVariable) + "=" + socket.string(),
                                 "VANTRY_LOG=stderr"});
    return filter;
  }

  // Waits until the service answers on its socket: the socket a killed one left is there but
  // refuses, until the new one has replaced it.
  bool answers() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto connection = StoreConnection::open(socket);
      // Only a failure to connect is retried. Once a connection opens, its one load request
      // decides the result.
      if (auto* open = std::get_if<StoreConnection>(&connection)) {
        return std::holds_alternative<nlohmann::json>(open->request({{"request", "load"}}));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling, not a wait for time
    }
    return false;
  }

  // Opens a connection for each request, so none is carried over from a killed service. Failures
  // become JSON with an error key, which makes a comparison with an expected answer fail readably.
  nlohmann::json ask(const nlohmann::json& request) {
    auto connection = StoreConnection::open(socket);
    if (!std::holds_alternative<StoreConnection>(connection)) {
      return {{"error", "no service"}};
    }
    auto answer = std::get<StoreConnection>(connection).request(request);
    return std::holds_alternative<nlohmann::json>(answer) ? std::get<nlohmann::json>(answer)
                                                          : nlohmann::json{{"error", "failed"}};
  }
};

TEST_F(KilledService, KilledDuringSavesItLosesNoAcknowledgedEditAndStaysReadable) {
  constexpr int rounds = 40;
  std::mt19937 random(std::random_device{}());
  std::vector<std::string> acknowledged;
  {
    // The set-up is done once and must survive every later kill, because the writer gives up when
    // it finds no configuration.
    const auto filter = startFilter();
    ASSERT_TRUE(answers()) << "the filter's service did not start";
    ASSERT_EQ(ask({{"request", "setUp"},
                   {"description", "Vantrykey"},
                   {"enabled", true},
                   {"filterSockets", true},
                   {"filterPackets", false},
                   {"bundle", "com.korvane.vantrykey.filter"}}),
              (nlohmann::json{{"result", "saved"}}));
    filter->kill(SIGTERM);
  }
  for (int round = 0; round < rounds; ++round) {
    const auto filter = startFilter();
    ASSERT_TRUE(answers()) << "round " << round << ": the service did not come back";
    // The round is part of the name, so round 7 adds r7-0.example up to r7-29.example. No later
    // round can add a lost domain again and hide the loss.
    ChildProcess writer({VANTRY_SERVICE_WRITER, socket.string(), "r" + std::to_string(round), "30"},
                        directory.path() / "writer.err");
    // Killed after a random number of acknowledged saves, while the next may be under way.
    const int after = std::uniform_int_distribution<int>(0, 8)(random);
    // Stops early if the writer's output ends. With a count of 0 the filter is killed at once,
    // perhaps before the first save.
    for (int seen = 0; seen < after && writer.readLine(); ++seen) {
    }
    // SIGKILL cannot be caught, so the filter gets no chance to finish or tidy up. Waiting for its
    // end makes sure that it no longer writes when the file is read below.
    filter->kill(SIGKILL);
    filter->wait();
    // The writer goes on to its next name after a failed load or save, so it runs to its own end.
    // Its exit code is not checked, as failures are expected once the filter is dead.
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
  std::promise<std::optional<FilterError>> loaded;
  reader.loadFromPreferences([&](std::optional<FilterError> error) { loaded.set_value(error); });
  // Blocks until the completion has run, which also keeps the promise it refers to alive long
  // enough.
  ASSERT_EQ(loaded.get_future().get(), std::nullopt);
  const auto reading = StateRecord::read(reader.providerConfiguration()->vendorConfiguration);
  ASSERT_NE(reading.validState(), nullptr);
  for (const auto& name : acknowledged) {
    EXPECT_TRUE(reading.validState()->blocklist().contains(*Domain::make(name)))
        << name << " was acknowledged and lost";
  }
  // Without this the test would pass with nothing checked if no round had a save acknowledged.
  EXPECT_FALSE(acknowledged.empty());
  filter->kill(SIGTERM);
}

}  // namespace
}  // namespace vantry
