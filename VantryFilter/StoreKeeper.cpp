/*
 * Answers JSON requests against one filter configuration that is held in memory and stored in a
 * file. The handle method sorts out the request and checks the sender; the chosen method then
 * changes a copy of the configuration and passes it to save, which writes the file before
 * replacing the held value, so a refused or failed request leaves the held one as it was.
 * Unlocking a locked state and unpairing go through proofRefusal, which checks a signature against
 * the stored phone key. The methods rely on the checks in handle: a readable configuration and,
 * for edit, pair and unpair, one already set up.
 */
#include "VantryFilter/StoreKeeper.hpp"

#include <fmt/format.h>

#include "Platform/ContentFilter/StoreWire.hpp"
#include "Platform/Log/LogText.hpp"
#include "VantryCore/Base64URL.hpp"
#include "VantryCore/ChangeSignature.hpp"
#include "VantryCore/StateRecord.hpp"

namespace vantry {

namespace {

using Action = ChangeSignature::Action;

nlohmann::json result(bool changed) { return {{"result", changed ? "saved" : "unchanged"}}; }

nlohmann::json refusal(std::string_view name) { return {{"refusal", name}}; }

nlohmann::json error(std::string_view text) { return {{"error", text}}; }

const std::string* textIn(const VendorDictionary& dictionary, const char* key) {
  const auto found = dictionary.find(key);
  return found == dictionary.end() ? nullptr : found->second.get<std::string>();
}

// A missing member and one of another type, such as 1 or "true", both give nothing, so callers
// refuse the request instead of assuming a default.
std::optional<bool> flag(const nlohmann::json& request, const char* key) {
  const auto found = request.find(key);
  if (found == request.end() || !found->is_boolean()) {
    return std::nullopt;
  }
  return found->get<bool>();
}

// Both entries go together, since a proof can be checked only with the identifier and the key. The
// state in the same dictionary stays.
void forgetPhone(FilterProviderConfiguration& configuration) {
  if (configuration.vendorConfiguration) {
    configuration.vendorConfiguration->erase(StoreKeeper::macIDKey);
    configuration.vendorConfiguration->erase(StoreKeeper::phoneKeyKey);
  }
}

// A missing proof and an undecodable one look the same to the callers, which answer "unproven" to
// both.
std::optional<SignedChange> proofIn(const nlohmann::json& request) {
  const auto found = request.find("proof");
  return found == request.end() ? std::nullopt : StoreWire::decodeSignedChange(*found);
}

}  // namespace

// The file is read while configuration_ is initialised, which works because file_ is declared
// before it. The sink is copied for file_ and moved only into log_, which is initialised later.
StoreKeeper::StoreKeeper(std::filesystem::path directory, std::string editorsGroup,
                         std::shared_ptr<LogSink> logSink)
    : file_(std::move(directory), logSink),
      editorsGroup_(std::move(editorsGroup)),
      log_(ConfigurationFile::subsystem, "store", std::move(logSink)),
      configuration_(file_.read()) {
  if (const auto* unreadable = std::get_if<FilterError>(&configuration_)) {
    log_.error(fmt::format("store unreadable: {}", unreadable->localizedDescription));
  }
}

StoreKeeper::Answer StoreKeeper::handle(const nlohmann::json& request, const StorePeer& peer) {
  // An unreadable store stays an error for the life of this object. No request gets past this
  // point, so save never overwrites a file that could not be read, and the std::get calls further
  // down can't throw.
  if (const auto* unreadable = std::get_if<FilterError>(&configuration_)) {
    return {error(unreadable->localizedDescription)};
  }
  const auto kind = StoreWire::text(request, "request").value_or("");
  if (kind == "load") {
    return load();
  }
  if (kind == "filter") {
    return filter(request, peer);  // checks who may itself: off is for root only
  }
  // Unknown kinds are turned away before the permission check, so the name that notAllowed logs is
  // one of the known ones and not free text from the client.
  if (kind != "edit" && kind != "setUp" && kind != "pair" && kind != "unpair") {
    return {error(fmt::format("The store service does not know the request \"{}\".", kind))};
  }
  if (!peer.mayEdit) {
    return notAllowed(peer, kind);
  }
  if (kind == "setUp") {
    return setUp(request, peer);
  }
  // The methods below dereference providerConfiguration without a test of their own. The set-up
  // request is handled above because it is the one that creates it.
  if (!std::get<StoredFilterConfiguration>(configuration_).providerConfiguration) {
    return {error("The filter is not set up yet.")};
  }
  if (kind == "edit") {
    return edit(request, peer);
  }
  return kind == "pair" ? pair(request, peer) : unpair(request, peer);
}

StoreKeeper::Answer StoreKeeper::notAllowed(const StorePeer& peer, std::string_view request) const {
  log_.error(fmt::format("refused request={} uid={} pid={} reason=not_an_editor", request, peer.uid,
                         peer.pid));
  return {error(fmt::format("Only root and members of the group {} may change the filter's state.",
                            editorsGroup_))};
}

// Read afresh from the vendor dictionary on each call, so there is no second copy of the state to
// keep in step with configuration_. Without a provider configuration the record is read from
// nothing.
VantryState StoreKeeper::state() const {
  const auto& configuration = std::get<StoredFilterConfiguration>(configuration_);
  return StateRecord::read(configuration.providerConfiguration
                               ? configuration.providerConfiguration->vendorConfiguration
                               : std::nullopt)
      .state();
}

StoreKeeper::Answer StoreKeeper::load() {
  // A failed conversion is not kept, so the next load tries again.
  if (!text_) {
    auto text = StoreWire::configurationText(std::get<StoredFilterConfiguration>(configuration_));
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
  // Only an unlock of a locked state needs a proof here. Other edits, and an unlock when nothing
  // is locked, are left to the rules in applying.
  if (const auto* unlock = std::get_if<Edit::Unlock>(&edit->value);
      unlock && current.lock().isLocked()) {
    if (auto refused = proofRefusal(proof, current)) {
      log_.error(fmt::format("refused edit=unlock uid={} pid={} refusal={}", peer.uid, peer.pid,
                             *refused));
      return {refusal(*refused)};
    }
    // The challenge the phone signed is the one the unlock proves, whatever the client named.
    edit = Edit::unlock(proof->challenge, unlock->challenge);
    // A proof signed for unpairing also opens the lock, and then the phone is forgotten in the
    // same save, so there is no moment at which only one of the two has been stored.
    unpairs = proof->action == Action::unpair;
  }
  // The name for the log lines is taken from the edit's own wire form, so it matches what clients
  // send.
  const auto kind = StoreWire::text(StoreWire::encode(*edit), "case").value_or("");
  auto applied = current.applying(*edit);
  if (const auto* refused = std::get_if<Refusal>(&applied)) {
    log_.error(fmt::format("refused edit={} uid={} pid={} refusal={}", kind, peer.uid, peer.pid,
                           to_string(*refused)));
    return {refusal(to_string(*refused))};
  }
  const auto& next = std::get<VantryState>(applied);
  // An edit without effect ends here: no file write, no log line, and changed stays false, so
  // observers are not told.
  if (next == current) {
    return {result(false)};
  }
  auto configuration = std::get<StoredFilterConfiguration>(configuration_);
  auto& provider = *configuration.providerConfiguration;
  // The existing dictionary is passed in as well, because the phone's identifier and key lie in it
  // beside the state.
  provider.vendorConfiguration =
      StateRecord::writing(next, std::move(provider.vendorConfiguration));
  if (unpairs) {
    forgetPhone(provider);  // the proof was the phone's own unpair: it is used up here
  }
  return save(std::move(configuration),
              fmt::format("saved edit={}{} uid={} pid={}", kind, unpairs ? " unpaired=true" : "",
                          peer.uid, peer.pid));
}

StoreKeeper::Answer StoreKeeper::setUp(const nlohmann::json& request, const StorePeer& peer) {
  auto configuration = std::get<StoredFilterConfiguration>(configuration_);
  if (configuration.providerConfiguration) {
    return {result(false)};  // set up before: a filter switched off stays off
  }
  const auto description = StoreWire::text(request, "description");
  const auto bundle = StoreWire::text(request, "bundle");
  const auto enabled = flag(request, "enabled");
  const auto sockets = flag(request, "filterSockets");
  const auto packets = flag(request, "filterPackets");
  // All five members are required, and a flag sent as false counts as present because the test is
  // on the optional, not on its value.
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
  // The uid and pid come from the socket, but sudoUser is only what the client says. It is
  // therefore quoted, used for the log alone, and plays no part in the decision below.
  const auto who = fmt::format("uid={} pid={} sudoUser={}", peer.uid, peer.pid,
                               sudoUser && !sudoUser->empty() ? quotedForLog(*sudoUser) : "-");
  // The two directions have different rules: off needs uid 0, and being an editor is not enough,
  // while on needs only mayEdit. Both are checked before the configuration is looked at, so a
  // sender without the right learns nothing about it from the answer.
  if (!*enabled && peer.uid != 0) {
    log_.error(fmt::format("refused filter=off {} reason=not_root", who));
    return {error("Switching the filter off needs an administrator: sudo vantryctl filter off")};
  }
  if (*enabled && !peer.mayEdit) {
    return notAllowed(peer, "filter");
  }
  auto configuration = std::get<StoredFilterConfiguration>(configuration_);
  if (!configuration.providerConfiguration) {
    return {error("The filter is not set up yet.")};
  }
  if (configuration.isEnabled == *enabled) {
    return {result(false)};
  }
  configuration.isEnabled = *enabled;
  return save(std::move(configuration), fmt::format("filter={} {}", *enabled ? "on" : "off", who));
}

StoreKeeper::Answer StoreKeeper::pair(const nlohmann::json& request, const StorePeer& peer) {
  auto configuration = std::get<StoredFilterConfiguration>(configuration_);
  // Judged on the state in force and on whether the filter is switched off, before the identifier
  // and key in the request are read.
  if (const auto refused = state().lock().pairingRefusal(!configuration.isEnabled)) {
    log_.error(fmt::format("refused pair uid={} pid={} refusal={}", peer.uid, peer.pid,
                           to_string(*refused)));
    return {refusal(to_string(*refused))};
  }
  const auto macText = StoreWire::text(request, "mac");
  const auto keyText = StoreWire::text(request, "phoneKey");
  const auto key = keyText ? Base64URL::decode(*keyText) : std::nullopt;
  // Everything is validated before anything is stored, because proofRefusal later parses the same
  // two texts and could accept no proof if either were malformed.
  if (!macText || !MacID::fromLowercased(*macText) || !key || !ChangeSignature::isPublicKey(*key)) {
    return {error("The store service cannot read the pairing.")};
  }
  auto& vendor = configuration.providerConfiguration->vendorConfiguration;
  if (!vendor) {
    vendor.emplace();
  }
  // Pairing again replaces the earlier phone, whose signatures then no longer match the stored
  // key. The key is stored as the text received, not as the decoded bytes.
  vendor->insert_or_assign(macIDKey, PropertyList(*macText));
  vendor->insert_or_assign(phoneKeyKey, PropertyList(*keyText));
  return save(std::move(configuration), fmt::format("paired uid={} pid={}", peer.uid, peer.pid));
}

StoreKeeper::Answer StoreKeeper::unpair(const nlohmann::json& request, const StorePeer& peer) {
  auto configuration = std::get<StoredFilterConfiguration>(configuration_);
  const auto& vendor = configuration.providerConfiguration->vendorConfiguration;
  // With no phone key there is nothing to forget, so the request succeeds as unchanged and needs
  // no proof.
  if (!vendor || !textIn(*vendor, phoneKeyKey)) {
    return {result(false)};
  }
  const auto proof = proofIn(request);
  // The action is tested first because proofRefusal accepts an unlock proof too. Without this
  // test, a signature given to unlock would also remove the phone.
  if (auto refused = proof && proof->action == Action::unpair
                         ? proofRefusal(proof, state())
                         : std::optional<std::string>("unproven")) {
    log_.error(
        fmt::format("refused unpair uid={} pid={} refusal={}", peer.uid, peer.pid, *refused));
    return {refusal(*refused)};
  }
  forgetPhone(*configuration.providerConfiguration);
  return save(std::move(configuration), fmt::format("unpaired uid={} pid={}", peer.uid, peer.pid));
}

// The checks run from cheapest to dearest and the first failure names the refusal. The caller must
// have made sure that a provider configuration exists.
std::optional<std::string> StoreKeeper::proofRefusal(const std::optional<SignedChange>& proof,
                                                     const VantryState& state) const {
  if (!proof || proof->action == Action::lock) {
    return "unproven";
  }
  const auto& provider = std::get<StoredFilterConfiguration>(configuration_).providerConfiguration;
  const auto& vendor = provider->vendorConfiguration;
  const auto* macText = vendor ? textIn(*vendor, macIDKey) : nullptr;
  const auto* keyText = vendor ? textIn(*vendor, phoneKeyKey) : nullptr;
  const auto mac = macText ? MacID::fromLowercased(*macText) : std::nullopt;
  const auto key = keyText ? Base64URL::decode(*keyText) : std::nullopt;
  // A stored identifier or key that no longer parses counts as no phone at all.
  if (!mac || !key) {
    return "noPhone";
  }
  // A lock without a challenge (the fail-closed state) has nothing to compare with: the app
  // announced a stand-in for it, and the signature over that is the proof.
  if (state.lock().announced(proof->challenge).challenge(proof->action) != proof->challenge) {
    return "challengeMismatch";
  }
  // The signature is checked over the action and this computer's identifier as well as the
  // challenge, so one made for another action or another computer does not pass.
  if (!ChangeSignature::verify(proof->signature, proof->action, *key, *mac, proof->challenge)) {
    return "badSignature";
  }
  return std::nullopt;
}

// Takes the complete next configuration by value, and the log line is written only once the change
// is stored.
StoreKeeper::Answer StoreKeeper::save(StoredFilterConfiguration next, const std::string& logLine) {
  if (const auto failure = file_.write(next)) {
    log_.error(fmt::format("save failed: {}", failure->localizedDescription));
    return {error(failure->localizedDescription)};
  }
  configuration_ = std::move(next);
  // The cached text describes the replaced configuration; if it were kept, load would go on
  // answering with the old one.
  text_.reset();
  log_.log(logLine);
  // The second value sets changed, and this is the only place that does, so observers hear of a
  // change only after it has been written.
  return {result(true), true};
}

}  // namespace vantry
