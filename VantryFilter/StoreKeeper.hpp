#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Platform/ContentFilter/ConfigurationFile.hpp"
#include "Platform/ContentFilter/SignedChange.hpp"
#include "Platform/Log/Logger.hpp"
#include "VantryCore/VantryState.hpp"

namespace vantry {

// Who sent a request, as the socket's peer credentials tell it.
struct StorePeer {
  uid_t uid;
  pid_t pid;
  bool mayEdit;  // root, or a member of the editors' group
};

// The filter configuration as the system service keeps it: held here, stored in its file in a
// directory only root reaches, and changed only by the requests of `handle`, one at a time.
// Every edit of the state is applied here, to the state held here, under the state's rules; an
// unlock of a locked state, and forgetting the phone, take the phone's signature over the
// current challenge, checked against the phone key held here. The key and the Mac's identifier
// lie in the vendor dictionary beside the state, where nobody but this keeper writes.
//
// Requests (JSON objects, member "request"), and their answers:
//   load                         {"configuration": property-list text}
//   edit {edit, proof?}          {"result": "saved"|"unchanged"} or {"refusal": name}
//   setUp {description, enabled, filterSockets, filterPackets, bundle}   {"result": ...}
//   filter {enabled, sudoUser?}  {"result": ...}; off for root only
//   pair {mac, phoneKey}         {"result": ...} or {"refusal": "locked"}
//   unpair {proof}               {"result": ...} or {"refusal": name}
// and {"error": text} for anything that fails. Refusal names are the state's
// ("loosensWhileLocked", "staleChallenge"), the pairing refusal's ("locked"), or the proof's
// ("unproven", "noPhone", "challengeMismatch", "badSignature").
class StoreKeeper {
 public:
  static constexpr const char* macIDKey = "vantry.macID";
  static constexpr const char* phoneKeyKey = "vantry.phoneKey";

  StoreKeeper(std::filesystem::path directory, std::string editorsGroup,
              std::shared_ptr<LogSink> logSink = systemLogSink());

  struct Answer {
    nlohmann::json reply;
    bool changed = false;  // the stored configuration changed: observers are told
  };
  Answer handle(const nlohmann::json& request, const StorePeer& peer);

 private:
  Answer load();
  Answer edit(const nlohmann::json& request, const StorePeer& peer);
  Answer setUp(const nlohmann::json& request, const StorePeer& peer);
  Answer filter(const nlohmann::json& request, const StorePeer& peer);
  Answer pair(const nlohmann::json& request, const StorePeer& peer);
  Answer unpair(const nlohmann::json& request, const StorePeer& peer);

  Answer save(StoredFilterConfiguration next, const std::string& logLine);
  // Why the signed request does not prove `action` now, or none when it does.
  std::optional<std::string> proofRefusal(const std::optional<SignedChange>& proof,
                                          const VantryState& state) const;
  Answer notAllowed(const StorePeer& peer, std::string_view request) const;
  VantryState state() const;

  ConfigurationFile file_;
  std::string editorsGroup_;
  Logger log_;
  // What the file held at start and every save since; an error when it could not be read.
  std::variant<StoredFilterConfiguration, FilterError> configuration_;
  std::optional<std::string>
      text_;  // the configuration's text, made on the first load after a save
};

}  // namespace vantry
