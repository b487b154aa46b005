#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "Platform/ContentFilter/StoreConnection.hpp"
#include "Platform/ContentFilter/StoreWire.hpp"
#include "tests/Platform/TemporaryDirectory.hpp"
#include "tests/StoreService/ChildProcess.hpp"

namespace vantry {

// The filter program keeping the store as the system service does, on a store directory and
// socket of its own.
class FilterProgramFixture : public ::testing::Test {
 protected:
  TemporaryDirectory directory;
  std::filesystem::path storeDirectory = directory.path() / "state";
  std::filesystem::path socket = directory.path() / "store.sock";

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
      if (auto* open = std::get_if<StoreConnection>(&connection)) {
        return std::holds_alternative<nlohmann::json>(open->request({{"request", "load"}}));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling, not a wait for time
    }
    return false;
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
};

}  // namespace vantry
