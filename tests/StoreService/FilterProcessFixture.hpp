#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "VantryStore/StoreConnection.hpp"
#include "VantryStore/StoreWire.hpp"
#include "tests/Platform/TemporaryDirectory.hpp"
#include "tests/StoreService/ChildProcess.hpp"

namespace vantry {

// The filter program keeping the store as the system service does, on a store directory and
// socket of its own, its log lines in a file.
class FilterProcessFixture : public ::testing::Test {
 protected:
  TemporaryDirectory directory;
  std::filesystem::path storeDirectory = directory.path() / "state";
  std::filesystem::path socket = directory.path() / "store.sock";
  std::filesystem::path filterLog = directory.path() / "filter.err";

  std::unique_ptr<ChildProcess> startFilter() {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{VANTRY_FILTER_PROGRAM, "--listen", "127.0.0.1:0"}, filterLog,
        std::vector<std::string>{"VANTRY_STORE_DIR=" + storeDirectory.string(),
                                 std::string(StoreWire::socketVariable) + "=" + socket.string(),
                                 "VANTRY_LOG=stderr"});
  }

  // Polls until the condition holds, for at most 30 seconds: a wait for a condition, not for
  // a time.
  template <class Condition>
  static bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
  }

  // Waits until the service answers on its socket: the socket a killed one left is there but
  // refuses, until the new one has replaced it.
  bool answers() {
    return eventually([&] {
      auto connection = StoreConnection::open(socket);
      auto* open = std::get_if<StoreConnection>(&connection);
      return open && std::holds_alternative<nlohmann::json>(open->request({{"request", "load"}}));
    });
  }

  nlohmann::json ask(const nlohmann::json& request) {
    auto connection = StoreConnection::open(socket);
    if (!std::holds_alternative<StoreConnection>(connection)) {
      return {{"error", "no service"}};
    }
    auto answer = std::get<StoreConnection>(connection).request(request);
    return std::holds_alternative<nlohmann::json>(answer) ? std::get<nlohmann::json>(answer)
                                                          : nlohmann::json{{"error", "failed"}};
  }

  nlohmann::json setUp() {
    return ask({{"request", "setUp"},
                {"description", "Vantrykey"},
                {"enabled", true},
                {"filterSockets", true},
                {"filterPackets", false},
                {"bundle", "com.korvane.vantrykey.filter"}});
  }

  // What the filter has logged so far.
  std::string logged() const {
    std::ifstream in(filterLog);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

}  // namespace vantry
