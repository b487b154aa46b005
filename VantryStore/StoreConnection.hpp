#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <variant>

#include "Platform/ContentFilter/FilterError.hpp"
#include "Platform/ContentFilter/StoredFilterConfiguration.hpp"
#include "Platform/Posix/UniqueFd.hpp"
#include "VantryStore/StoreWire.hpp"

namespace vantry {

// A client's connection to the store service's socket: one request and its answer at a time,
// blocking. Used from one thread; `interrupt` alone may come from another.
class StoreConnection {
 public:
  static std::variant<StoreConnection, FilterError> open(const std::filesystem::path& socket);

  StoreConnection(StoreConnection&& other) noexcept = default;
  StoreConnection& operator=(StoreConnection&&) = delete;
  StoreConnection(const StoreConnection&) = delete;

  // Sends the request and waits for its answer. An answer with an "error" member is given as
  // that error.
  std::variant<nlohmann::json, FilterError> request(const nlohmann::json& message);
  // Waits for the next message the service sends unasked (a change notification).
  std::variant<nlohmann::json, FilterError> next();
  // Ends a wait in `next` or `request` on another thread, which then gives an error.
  void interrupt();

 private:
  explicit StoreConnection(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;
  StoreWire::FrameReader reader_{StoreWire::maximumAnswerBytes};
};

// One request on a connection of its own, and its answer (an "error" answer as that error).
std::variant<nlohmann::json, FilterError> askStoreService(const std::filesystem::path& socket,
                                                          const nlohmann::json& request);

// The configuration the service keeps, loaded over its socket.
std::variant<StoredFilterConfiguration, FilterError> loadFromStoreService(
    const std::filesystem::path& socket);

}  // namespace vantry
