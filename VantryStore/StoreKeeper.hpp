#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Platform/ContentFilter/ConfigurationFile.hpp"
#include "Platform/ContentFilter/ConfigurationSource.hpp"
#include "Platform/Log/Logger.hpp"
#include "VantryCore/VantryState.hpp"
#include "VantryStore/SignedChange.hpp"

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
// Challenges are drawn here from the system's secure source, never taken from a request: every
// state held has one, every lock gets a new one, and one that an unlock or unpair has used is
// replaced by that change, so a signature proves one change only.
//
// What it holds at start: the file, else (damaged, or gone) the last good copy written beside it
// after every save, else locked defaults; and locked defaults when run as root on a directory or
// files that anyone but root may write, whose contents it then refuses to trust or replace. The
// filter of this process takes the configuration from here (ConfigurationSource), never from
// the file, and a file removed under the running service is written again.
//
// Requests (JSON objects, member "request"), and their answers:
//   load                         {"configuration": property-list text}
//   edit {edit, proof?}          {"result": "saved", "challenge": the state's new challenge},
//                                {"result": "unchanged"} or {"refusal": name}
//   setUp {description, enabled, filterSockets, filterPackets, bundle}   {"result": ...}
//   filter {enabled, sudoUser?}  {"result": ...}; off for root only
//   pair {mac, phoneKey}         {"result": ...} or {"refusal": "locked"}
//   unpair {proof}               {"result": ...} or {"refusal": name}
// and {"error": text} for anything that fails. Refusal names are the state's
// ("loosensWhileLocked", "staleChallenge"), the pairing refusal's ("locked"), or the proof's
// ("unproven", "noPhone", "challengeMismatch", "badSignature").
class StoreKeeper final : public ConfigurationSource {
 public:
  static constexpr const char* lastGoodFileName = "filter-configuration.last-good.plist";

  StoreKeeper(std::filesystem::path directory, std::string editorsGroup,
              std::shared_ptr<LogSink> logSink = systemLogSink());

  struct Answer {
    nlohmann::json reply;
    bool changed = false;  // the stored configuration changed: observers are told
  };
  // Observers of the configuration are told of a change before this returns.
  Answer handle(const nlohmann::json& request, const StorePeer& peer);

  // Writes the store's file (and its copy) again from the configuration held when it is gone.
  void restoreVanishedFile();

  // The configuration held; never an error.
  std::variant<StoredFilterConfiguration, FilterError> read() const override;
  // One observer at a time; ending the observation waits for a call under way.
  Observation observeChanges(std::function<void()> changed) override;

 private:
  StoredFilterConfiguration startingConfiguration();
  Answer handleHeld(const nlohmann::json& request, const StorePeer& peer);
  Answer load();
  Answer edit(const nlohmann::json& request, const StorePeer& peer);
  Answer setUp(const nlohmann::json& request, const StorePeer& peer);
  Answer filter(const nlohmann::json& request, const StorePeer& peer);
  Answer pair(const nlohmann::json& request, const StorePeer& peer);
  Answer unpair(const nlohmann::json& request, const StorePeer& peer);

  // Saves the configuration, with a fresh challenge where its state holds none, to the file and
  // then to the last good copy.
  Answer save(StoredFilterConfiguration next, const std::string& logLine);
  // Why the signed request does not prove `action` now, or none when it does.
  std::optional<std::string> proofRefusal(const std::optional<SignedChange>& proof,
                                          const VantryState& state) const;
  Answer notAllowed(const StorePeer& peer, std::string_view request) const;
  VantryState state() const;

  const ConfigurationFile file_;
  const ConfigurationFile lastGood_;
  const std::string editorsGroup_;
  const Logger log_;

  mutable std::mutex mutex_;  // one request, or one restoring of the file, at a time
  // Why the store's directory or files are not trusted; saves are then refused.
  std::optional<std::string> distrust_;
  StoredFilterConfiguration configuration_;  // guarded by mutex_
  std::optional<std::string>
      text_;  // guarded by mutex_; the configuration's text, made on the first load after a save

  std::mutex observerMutex_;
  std::function<void()> changed_;  // guarded by observerMutex_
};

}  // namespace vantry
