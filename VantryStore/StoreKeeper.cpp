/*
 * Decides requests against the one configuration held in memory and persists what they change. A
 * request enters through `handle`, is sorted by kind and checked for who sent it; a change is then
 * made on a copy, which becomes the held configuration only through `save`, once the file is
 * written. At start the configuration to hold is chosen from the file, its copy or locked
 * defaults. One mutex guards the held configuration and its cached text, a second one the
 * observer, and the two are not held together.
 */
#include "VantryStore/StoreKeeper.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/Log/LogText.hpp"
#include "VantryCore/Base64URL.hpp"
#include "VantryCore/ChangeSignature.hpp"
#include "VantryCore/StateRecord.hpp"
#include "VantryStore/StoreOwnership.hpp"
#include "VantryStore/StoreWire.hpp"
#include "VantryStore/StoredPhoneKey.hpp"

namespace vantry {

namespace {

using Action = ChangeSignature::Action;

nlohmann::json result(bool changed) { return {{"result", changed ? "saved" : "unchanged"}}; }

nlohmann::json refusal(std::string_view name) { return {{"refusal", name}}; }

nlohmann::json error(std::string_view text) { return {{"error", text}}; }

// Keeps a missing or non-boolean member apart from false: {"enabled": 0} gives none, so the
// callers answer with an error instead of taking it for "off".
std::optional<bool> flag(const nlohmann::json& request, const char* key) {
  const auto found = request.find(key);
  if (found == request.end() || !found->is_boolean()) {
    return std::nullopt;
  }
  return found->get<bool>();
}

// Both entries go together, as they are written together by `pair`; `proofRefusal` answers
// "noPhone" when either is missing.
void forgetPhone(FilterProviderConfiguration& configuration) {
  if (configuration.vendorConfiguration) {
    configuration.vendorConfiguration->erase(StoredPhoneKey::macIDKey);
    configuration.vendorConfiguration->erase(StoredPhoneKey::phoneKeyKey);
  }
}

std::optional<SignedChange> proofIn(const nlohmann::json& request) {
  const auto found = request.find("proof");
  return found == request.end() ? std::nullopt : StoreWire::decodeSignedChange(*found);
}

// Gives a reference into the configuration passed, so the result must not outlive it. The static
// empty value is there so that a filter not set up also has something to refer to.
const std::optional<VendorDictionary>& vendorOf(const StoredFilterConfiguration& configuration) {
  static const std::optional<VendorDictionary> none;
  return configuration.providerConfiguration
             ? configuration.providerConfiguration->vendorConfiguration
             : none;
}

// The provider configuration is dereferenced unchecked: callers make sure that the filter is set
// up first.
void writeState(StoredFilterConfiguration& configuration, const VantryState& state) {
  auto& provider = *configuration.providerConfiguration;
  provider.vendorConfiguration =
      StateRecord::writing(state, std::move(provider.vendorConfiguration));
}

// A configuration set up, whose state has a challenge: a fresh one where it had none.
StoredFilterConfiguration withChallenge(StoredFilterConfiguration configuration) {
  // A filter not set up has no vendor dictionary to hold a state, so it is passed through without
  // a challenge.
  if (configuration.providerConfiguration) {
    const auto state = StateRecord::read(vendorOf(configuration)).state();
    if (!state.lock().challenge()) {
      writeState(configuration, state.withChallenge(Challenge::random()));
    }
  }
  return configuration;
}

// What is wrong with a configuration read, or none when it can be acted on: a file that cannot
// be read, or a state record that is damaged.
std::optional<std::string> faultOf(
    const std::variant<StoredFilterConfiguration, FilterError>& reading) {
  // The error case has to be ruled out first, since std::get below would throw on it. A file that
  // holds no filter at all is for the caller to check.
  if (const auto* unreadable = std::get_if<FilterError>(&reading)) {
    return unreadable->localizedDescription;
  }
  const auto record = StateRecord::read(vendorOf(std::get<StoredFilterConfiguration>(reading)));
  if (const auto* corruption = record.corruption()) {
    return "its state record is damaged: " + corruption->description();
  }
  return std::nullopt;
}

// The locked defaults in place of a damaged state, with the rest of what the file held where it
// could be read (the phone's key among it), else the filter set up and on.
StoredFilterConfiguration failClosed(
    const std::variant<StoredFilterConfiguration, FilterError>& reading) {
  StoredFilterConfiguration configuration;
  if (const auto* readable = std::get_if<StoredFilterConfiguration>(&reading);
      readable && readable->providerConfiguration) {
    configuration = *readable;
  } else {
    FilterProviderConfiguration provider;
    provider.filterSockets = true;
    provider.filterDataProviderBundleIdentifier = "com.korvane.vantrykey.filter";
    configuration.providerConfiguration = std::move(provider);
    configuration.localizedDescription = "Vantrykey";
    configuration.isEnabled = true;
  }
  // The new state needs a challenge to be unlocked at all: `proofRefusal` answers
  // "challengeMismatch" when none is held. With the fallback provider above there is no phone key
  // either, so a signed unlock is answered "noPhone".
  writeState(configuration, VantryState::failClosed().withChallenge(Challenge::random()));
  return configuration;
}

}  // namespace

// The order in which the header declares the members matters here. startingConfiguration() uses
// both files and the log, so they are declared before configuration_. It also sets distrust_,
// which must stay declared before configuration_ as well: declared after it, distrust_ would be
// initialised to empty again and saves would no longer be refused. The directory and the sink are
// moved from only at their last use.
StoreKeeper::StoreKeeper(std::filesystem::path directory, std::string editorsGroup,
                         std::shared_ptr<LogSink> logSink)
    : file_(directory, logSink),
      lastGood_(std::move(directory), lastGoodFileName, logSink),
      editorsGroup_(std::move(editorsGroup)),
      log_(ConfigurationFile::subsystem, "store", std::move(logSink)),
      configuration_(startingConfiguration()) {}

StoredFilterConfiguration StoreKeeper::startingConfiguration() {
  // Root keeps the state where only root may write. A user's own store (development) is that
  // user's to edit in any case, so nothing is gained by refusing it.
  if (const auto owner = ::geteuid(); owner == 0) {
    distrust_ = storeDistrust(file_.directory(), {file_.path(), lastGood_.path()}, owner);
    if (distrust_) {
      log_.error(fmt::format("store refused, enforcing the locked defaults and saving nothing: {}",
                             *distrust_));
      // An error is passed instead of a reading, so that nothing from the distrusted files, not
      // even a phone key, enters the configuration held.
      return failClosed(FilterError{*distrust_});
    }
  }
  const auto reading = file_.read();
  auto fault = faultOf(reading);
  if (!fault) {
    const auto& stored = std::get<StoredFilterConfiguration>(reading);
    if (stored.providerConfiguration) {
      // Refreshing the copy at each start with a sound file also makes up for a copy that could
      // not be written after an earlier save. A failure is only logged, since the file itself can
      // be acted on.
      if (const auto failure = lastGood_.write(stored)) {
        log_.error(fmt::format("last good copy not written: {}", failure->localizedDescription));
      }
      // A challenge drawn at this point is held in memory only; it reaches the disk with the next
      // write.
      return withChallenge(stored);
    }
    fault = "it holds no configuration";  // never set up, or removed: the copy tells which
  }
  const auto copy = lastGood_.read();
  // faultOf rules out a reading error before std::get is evaluated, so the order of the two
  // conditions matters.
  if (!faultOf(copy) && std::get<StoredFilterConfiguration>(copy).providerConfiguration) {
    log_.error(fmt::format("store file {}: {}; acting on the last good copy {}",
                           file_.path().string(), *fault, lastGood_.path().string()));
    // The damaged file is not rewritten here; it stays as it is until the next save replaces it.
    return withChallenge(std::get<StoredFilterConfiguration>(copy));
  }
  if (std::holds_alternative<StoredFilterConfiguration>(reading) &&
      !std::get<StoredFilterConfiguration>(reading).providerConfiguration) {
    return {};  // never set up
  }
  log_.error(fmt::format("store file {}: {}; no good copy ({}): enforcing the locked defaults",
                         file_.path().string(), *fault,
                         faultOf(copy).value_or("it holds no configuration")));
  return failClosed(reading);
}

StoreKeeper::Answer StoreKeeper::handle(const nlohmann::json& request, const StorePeer& peer) {
  Answer answer;
  {
    std::lock_guard lock(mutex_);
    answer = handleHeld(request, peer);
  }
  // The observer is called with mutex_ released, because it may call `read`, which takes that
  // non-recursive mutex. The callback carries no data: when two changes follow closely, the
  // observer may already read the second one on the first call. It runs under observerMutex_, so
  // it must not start or end an observation itself, which would deadlock.
  if (answer.changed) {
    std::lock_guard lock(observerMutex_);
    if (changed_) {
      changed_();
    }
  }
  return answer;
}

std::variant<StoredFilterConfiguration, FilterError> StoreKeeper::read() const {
  std::lock_guard lock(mutex_);
  return configuration_;
}

Observation StoreKeeper::observeChanges(std::function<void()> changed) {
  {
    std::lock_guard lock(observerMutex_);
    changed_ = std::move(changed);
  }
  // The closure keeps `this`, so the keeper has to outlive the Observation. It clears whichever
  // callback is set at that time, so an earlier observation must be ended before a new one is
  // started.
  return Observation([this] {
    std::lock_guard lock(observerMutex_);
    changed_ = nullptr;
  });
}

void StoreKeeper::restoreVanishedFile() {
  std::lock_guard lock(mutex_);
  // A distrusted store is left untouched, and for a filter not set up a missing file is the normal
  // case.
  if (distrust_ || !configuration_.providerConfiguration) {
    return;
  }
  for (const auto* file : {&file_, &lastGood_}) {
    struct stat facts {};
    // Only ENOENT counts as gone; with another error nothing is known, and the file is left alone.
    // lstat looks at the entry itself, so a link whose target is missing still counts as present.
    if (::lstat(file->path().c_str(), &facts) == 0 || errno != ENOENT) {
      continue;
    }
    if (const auto failure = file->write(configuration_)) {
      log_.error(fmt::format("store file {} removed, and not written again: {}",
                             file->path().string(), failure->localizedDescription));
    } else {
      log_.error(
          fmt::format("store file {} removed under the running service: written again "
                      "from the state held",
                      file->path().string()));
    }
  }
}

// Runs with mutex_ held by `handle`, so neither this nor the handlers below may call `read` or
// `handle`, which would lock it again.
StoreKeeper::Answer StoreKeeper::handleHeld(const nlohmann::json& request, const StorePeer& peer) {
  const auto kind = StoreWire::text(request, "request").value_or("");
  if (kind == "load") {
    return load();
  }
  if (kind == "filter") {
    return filter(request, peer);  // checks who may itself: off is for root only
  }
  if (kind != "edit" && kind != "setUp" && kind != "pair" && kind != "unpair") {
    return {error(fmt::format("The store service does not know the request \"{}\".", kind))};
  }
  if (!peer.mayEdit) {
    return notAllowed(peer, kind);
  }
  if (kind == "setUp") {
    return setUp(request, peer);
  }
  // `edit`, `pair`, `unpair` and `proofRefusal` dereference the provider configuration without a
  // check and rely on this one. `setUp` is sent off before it, being the request that creates the
  // provider.
  if (!configuration_.providerConfiguration) {
    return {error("The filter is not set up yet.")};
  }
  if (kind == "edit") {
    return edit(request, peer);
  }
  return kind == "pair" ? pair(request, peer) : unpair(request, peer);
}

// The request name logged is one of the known kinds, since handleHeld answers unknown ones
// earlier; that is why it needs no quoting, unlike the sudoUser text in `filter`.
StoreKeeper::Answer StoreKeeper::notAllowed(const StorePeer& peer, std::string_view request) const {
  log_.error(fmt::format("refused request={} uid={} pid={} reason=not_an_editor", request, peer.uid,
                         peer.pid));
  return {error(fmt::format("Only root and members of the group {} may change the filter's state.",
                            editorsGroup_))};
}

VantryState StoreKeeper::state() const {
  return StateRecord::read(vendorOf(configuration_)).state();
}

// Whatever assigns configuration_ has to reset text_, as `save` does, or clients go on loading the
// old text. A failure to make the text is not kept, so the next load tries again.
StoreKeeper::Answer StoreKeeper::load() {
  if (!text_) {
    auto text = StoreWire::configurationText(configuration_);
    if (const auto* failure = std::get_if<FilterError>(&text)) {
      return {error(failure->localizedDescription)};
    }
    text_ = std::get<std::string>(std::move(text));
  }
  return {{{"configuration", *text_}}};
}

StoreKeeper::Answer StoreKeeper::edit(const nlohmann::json& request, const StorePeer& peer) {
  const auto found = request.find("edit");
  auto edit = found == request.end() ? std::nullopt : StoreWire::decodeEdit(*found);
  if (!edit) {
    return {error("The store service cannot read the edit.")};
  }
  const auto current = state();
  const auto proof = proofIn(request);
  bool unpairs = false;
  // The state's next challenge is drawn here, whatever the client named: one it picks may be one
  // the phone has signed before, whose signature it holds.
  if (const auto* lock = std::get_if<Edit::Lock>(&edit->value)) {
    // `lock` points into the edit being replaced: `at` is read before the assignment, and the
    // pointer must not be used after it.
    edit = Edit::lock(lock->at, Challenge::random());
  } else if (std::holds_alternative<Edit::Unlock>(edit->value)) {
    // Only a locked state demands a proof. When it is unlocked, the signature is not checked, and
    // the edit goes on to the state's own rules in `applying`.
    if (current.lock().isLocked()) {
      if (auto refused = proofRefusal(proof, current)) {
        log_.error(fmt::format("refused edit=unlock uid={} pid={} refusal={}", peer.uid, peer.pid,
                               *refused));
        return {refusal(*refused)};
      }
      // proofRefusal accepts a signed unpair as well as a signed unlock, so one signature from the
      // phone can open the lock and end the pairing.
      unpairs = proof->action == Action::unpair;
    }
    // The challenge the phone signed is the one the unlock proves, whatever the client named.
    edit = Edit::unlock(proof ? proof->challenge : Challenge::random(), Challenge::random());
  }
  const auto kind = StoreWire::text(StoreWire::encode(*edit), "case").value_or("");
  auto applied = current.applying(*edit);
  if (const auto* refused = std::get_if<Refusal>(&applied)) {
    log_.error(fmt::format("refused edit={} uid={} pid={} refusal={}", kind, peer.uid, peer.pid,
                           to_string(*refused)));
    return {refusal(to_string(*refused))};
  }
  const auto& next = std::get<VantryState>(applied);
  // An edit that leaves the state equal writes no file and tells no observer.
  if (next == current) {
    return {result(false)};
  }
  auto configuration = configuration_;
  writeState(configuration, next);
  // The opened state and the removed key go into the same save, so that one cannot be stored
  // without the other.
  if (unpairs) {
    forgetPhone(*configuration.providerConfiguration);  // the proof was the phone's own unpair
  }
  auto answer = save(std::move(configuration),
                     fmt::format("saved edit={}{} uid={} pid={}", kind,
                                 unpairs ? " unpaired=true" : "", peer.uid, peer.pid));
  // state() now reads the configuration just saved. Dereferencing its challenge is valid because
  // `save` passes everything through withChallenge.
  if (answer.changed) {
    answer.reply["challenge"] = state().lock().challenge()->base64URL();
  }
  return answer;
}

StoreKeeper::Answer StoreKeeper::setUp(const nlohmann::json& request, const StorePeer& peer) {
  auto configuration = configuration_;
  if (configuration.providerConfiguration) {
    return {result(false)};  // set up before: a filter switched off stays off
  }
  const auto description = StoreWire::text(request, "description");
  const auto bundle = StoreWire::text(request, "bundle");
  const auto enabled = flag(request, "enabled");
  const auto sockets = flag(request, "filterSockets");
  const auto packets = flag(request, "filterPackets");
  // Nothing is given a default: a request with all members but "filterPackets", for example, is
  // refused as a whole.
  if (!description || !bundle || !enabled || !sockets || !packets) {
    return {error("The store service cannot read the set-up.")};
  }
  FilterProviderConfiguration provider;
  provider.filterSockets = *sockets;
  provider.filterPackets = *packets;
  provider.filterDataProviderBundleIdentifier = *bundle;
  configuration.providerConfiguration = std::move(provider);
  configuration.localizedDescription = *description;
  configuration.isEnabled = *enabled;
  // The new provider has no vendor dictionary yet. withChallenge, called in `save`, writes the
  // first state record into it when the state read from nothing has no challenge.
  return save(std::move(configuration),
              fmt::format("set up enabled={} uid={} pid={}", *enabled, peer.uid, peer.pid));
}

StoreKeeper::Answer StoreKeeper::filter(const nlohmann::json& request, const StorePeer& peer) {
  const auto enabled = flag(request, "enabled");
  if (!enabled) {
    return {error("The store service cannot read the request.")};
  }
  // The escape hatch: switching the filter off opens a locked computer, so only an administrator
  // may, and the log says who.
  const auto sudoUser = StoreWire::text(request, "sudoUser");
  // The name is the client's own claim and may hold any characters, so it is quoted for the log
  // and plays no part in the decision, which rests on the peer's uid. A missing or empty name is
  // logged as "-".
  const auto who = fmt::format("uid={} pid={} sudoUser={}", peer.uid, peer.pid,
                               sudoUser && !sudoUser->empty() ? quotedForLog(*sudoUser) : "-");
  // Stricter than mayEdit: an editor with uid 1000 may switch the filter on but is refused here
  // for off, while uid 0 passes.
  if (!*enabled && peer.uid != 0) {
    log_.error(fmt::format("refused filter=off {} reason=not_root", who));
    return {error("Switching the filter off needs an administrator: sudo vantryctl filter off")};
  }
  if (*enabled && !peer.mayEdit) {
    return notAllowed(peer, "filter");
  }
  auto configuration = configuration_;
  if (!configuration.providerConfiguration) {
    return {error("The filter is not set up yet.")};
  }
  if (configuration.isEnabled == *enabled) {
    return {result(false)};
  }
  // Only the switch changes. The state with its lock stays in the vendor dictionary, so a locked
  // filter that is switched off and on again is still locked.
  configuration.isEnabled = *enabled;
  return save(std::move(configuration), fmt::format("filter={} {}", *enabled ? "on" : "off", who));
}

StoreKeeper::Answer StoreKeeper::pair(const nlohmann::json& request, const StorePeer& peer) {
  auto configuration = configuration_;
  // A key stored while the state is locked would let its holder sign the unlock, so the lock has
  // its say before the request's contents are looked at. It is also told whether the filter is
  // off.
  if (const auto refused = state().lock().pairingRefusal(!configuration.isEnabled)) {
    log_.error(fmt::format("refused pair uid={} pid={} refusal={}", peer.uid, peer.pid,
                           to_string(*refused)));
    return {refusal(to_string(*refused))};
  }
  const auto macText = StoreWire::text(request, "mac");
  const auto keyText = StoreWire::text(request, "phoneKey");
  const auto key = keyText ? Base64URL::decode(*keyText) : std::nullopt;
  // Everything is checked before anything is stored. The key is decoded for this check only; what
  // is stored below is the text as it came.
  if (!macText || !MacID::fromLowercased(*macText) || !key || !ChangeSignature::isPublicKey(*key)) {
    return {error("The store service cannot read the pairing.")};
  }
  auto& vendor = configuration.providerConfiguration->vendorConfiguration;
  if (!vendor) {
    vendor.emplace();
  }
  // An earlier phone's entries are overwritten, so from this save on signatures are checked
  // against the new key alone.
  vendor->insert_or_assign(StoredPhoneKey::macIDKey, PropertyList(*macText));
  vendor->insert_or_assign(StoredPhoneKey::phoneKeyKey, PropertyList(*keyText));
  return save(std::move(configuration), fmt::format("paired uid={} pid={}", peer.uid, peer.pid));
}

StoreKeeper::Answer StoreKeeper::unpair(const nlohmann::json& request, const StorePeer& peer) {
  auto configuration = configuration_;
  if (!StoredPhoneKey::holdsKey(configuration.providerConfiguration->vendorConfiguration)) {
    return {result(false)};
  }
  const auto proof = proofIn(request);
  // proofRefusal by itself would also accept a signed unlock, so the action is compared first: a
  // signature given for unlocking must not end the pairing.
  if (auto refused = proof && proof->action == Action::unpair
                         ? proofRefusal(proof, state())
                         : std::optional<std::string>("unproven")) {
    log_.error(
        fmt::format("refused unpair uid={} pid={} refusal={}", peer.uid, peer.pid, *refused));
    return {refusal(*refused)};
  }
  forgetPhone(*configuration.providerConfiguration);
  // The challenge the unpair signed is spent.
  writeState(configuration, state().withChallenge(Challenge::random()));
  return save(std::move(configuration), fmt::format("unpaired uid={} pid={}", peer.uid, peer.pid));
}

std::optional<std::string> StoreKeeper::proofRefusal(const std::optional<SignedChange>& proof,
                                                     const VantryState& state) const {
  // Locking takes no proof in `edit`, so a signature over a lock is no evidence for the requests
  // that do need one.
  if (!proof || proof->action == Action::lock) {
    return "unproven";
  }
  // The key comes from the configuration held, not from the copy a handler is changing, so a
  // request cannot supply the key it is checked against.
  const auto [mac, key] =
      StoredPhoneKey::read(configuration_.providerConfiguration->vendorConfiguration);
  if (!mac || !key) {
    return "noPhone";
  }
  // Every state held here has a challenge (withChallenge); one without would prove nothing.
  const auto& held = state.lock().challenge();
  // The proof is compared with the challenge that the state announces for this very action, not
  // with the held one directly.
  if (!held || state.lock().announced(*held).challenge(proof->action) != proof->challenge) {
    return "challengeMismatch";
  }
  // The action, the Mac's identifier and the challenge are all part of what is verified, so a
  // signature made for another action or another Mac does not pass.
  if (!ChangeSignature::verify(proof->signature, proof->action, *key, *mac, proof->challenge)) {
    return "badSignature";
  }
  return std::nullopt;
}

StoreKeeper::Answer StoreKeeper::save(StoredFilterConfiguration next, const std::string& logLine) {
  if (distrust_) {
    return {
        error("The store service does not trust its store, so it saves nothing: " + *distrust_)};
  }
  next = withChallenge(std::move(next));
  // The file comes first: when this write fails, the configuration held and the copy are still the
  // old ones, which agrees with the error the client gets.
  if (const auto failure = file_.write(next)) {
    log_.error(fmt::format("save failed: {}", failure->localizedDescription));
    return {error(failure->localizedDescription)};
  }
  // The copy acted on should the file be damaged: a failure here loses no saved change.
  if (const auto failure = lastGood_.write(next)) {
    log_.error(fmt::format("last good copy not written: {}", failure->localizedDescription));
  }
  configuration_ = std::move(next);
  text_.reset();
  log_.log(logLine);
  // The second member is what makes `handle` call the observer and `edit` add the new challenge to
  // its reply.
  return {result(true), true};
}

}  // namespace vantry
