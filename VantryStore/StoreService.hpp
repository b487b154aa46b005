#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Platform/ContentFilter/ConfigurationFileWatcher.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/Posix/UniqueFd.hpp"
#include "VantryStore/StoreKeeper.hpp"

namespace vantry {

// Serves a StoreKeeper on a Unix socket that every local user may connect to. The socket's peer
// credentials say who asks: everyone may load and follow changes; root and members of the
// editors' group may change (the keeper's rules still apply); switching the filter off is
// root's. Requests are handled one at a time, in the order they arrive, on the service's thread,
// and every subscriber is told after each change.
//
// No user can shut the others or root out, nor make the service hold much memory: one user holds
// a few connections, some are kept for root, and a connection is closed when it does not finish
// a request in time (unless it follows changes), or does not take its answer in time. Answers
// waiting to be taken share one copy of the same configuration, and loads wait while those that
// differ hold too much.
class StoreService {
 public:
  struct Settings {
    std::filesystem::path storeDirectory;
    std::filesystem::path socketPath;
    std::string editorsGroup = "vantrykey";
    // From its connection, or its last answer (or, following changes, its first byte), to a whole
    // request.
    std::chrono::milliseconds requestTimeout{30000};
    // From an answer or notification to the client's having taken all of it.
    std::chrono::milliseconds answerTimeout{30000};
  };

  // $VANTRY_STORE_SOCKET starts the service for the store in `storeDirectory` (the filter's);
  // without it none runs. An error text when it cannot start.
  static std::variant<std::unique_ptr<StoreService>, std::string> startFromEnvironment(
      const std::filesystem::path& storeDirectory);

  StoreService(Settings settings, std::shared_ptr<LogSink> logSink = systemLogSink());
  StoreService(const StoreService&) = delete;
  StoreService& operator=(const StoreService&) = delete;
  // Stops serving, removes the socket and returns once the service's thread has ended.
  ~StoreService();

  // Binds the socket (replacing a stale one) and starts serving; an error text when it cannot.
  std::optional<std::string> start();

  // The configuration the service holds, for the filter of this process.
  ConfigurationSource& configuration() { return keeper_; }

 private:
  void run();

  Settings settings_;
  Logger log_;
  StoreKeeper keeper_;
  std::unique_ptr<ConfigurationFileWatcher> fileWatch_;  // writes a removed file again
  UniqueFd listenFd_;
  UniqueFd stopFd_;
  std::thread thread_;
};

}  // namespace vantry
