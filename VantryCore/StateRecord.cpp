/*
 * Turns a stored record into a Reading, and a state back into a record. Reading goes in stages,
 * and each can end it with a named corruption: the entry's type, the JSON, the version, the types
 * of the fields, then the domain and challenge values. The version is settled before the other
 * fields, so a record of another version is reported as that and not as a badly formed one.
 * Writing emits by hand the five fields the reader looks for, so a change on one side needs its
 * match on the other.
 */
#include "VantryCore/StateRecord.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "VantryCore/JSONText.hpp"

namespace vantry::StateRecord {
namespace {

using nlohmann::json;

// The failure result of the decoding helpers below; read() copies its reason into the public
// Corruption::Undecodable.
struct Undecodable {
  std::string reason;
};

std::string keyNotFound(std::string_view key) { return fmt::format("key not found: '{}'", key); }

std::string typeMismatch(std::string_view key, std::string_view expected) {
  return fmt::format("type mismatch at '{}': expected {}", key, expected);
}

// Fields whose JSON types are right but whose domain and challenge texts are still unchecked. It
// must not outlive the document it was decoded from.
struct Record {
  std::optional<TimePoint> lockedAt;
  std::optional<std::string> challenge;
  std::vector<std::string_view> domains;  // views into the parsed document
  bool blocksAgents;
};

std::variant<std::int64_t, Undecodable> decodeVersion(const json& document) {
  if (!document.is_object()) {
    return Undecodable{"the record is not a JSON object"};
  }
  const auto version = document.find("version");
  if (version == document.end()) {
    return Undecodable{keyNotFound("version")};
  }
  if (version->is_number_integer()) {
    // The JSON library holds non-negative parsed integers as unsigned, so one above INT64_MAX has
    // to be caught before the signed conversion changes its value. 9223372036854775808 ends here,
    // while 2 is returned and left for read() to refuse.
    if (version->is_number_unsigned() &&
        version->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return Undecodable{"version out of range"};
    }
    return version->get<std::int64_t>();
  }
  return Undecodable{typeMismatch("version", "an integer")};
}

// Checks the fields in a fixed order and stops at the first fault, so a record without lockedAt
// and with a bad domains list reports lockedAt. Other keys are ignored.
std::variant<Record, Undecodable> decodeRecord(const json& document) {
  Record record{};

  const auto lockedAt = document.find("lockedAt");
  if (lockedAt == document.end()) {
    return Undecodable{keyNotFound("lockedAt")};
  }
  if (lockedAt->is_number()) {
    record.lockedAt = lockedAt->get<double>();
  } else if (!lockedAt->is_null()) {
    return Undecodable{typeMismatch("lockedAt", "a number or null")};
  }

  // A missing challenge reads the same as null; the other fields must be present.
  const auto challenge = document.find("challenge");
  if (challenge != document.end() && !challenge->is_null()) {
    if (!challenge->is_string()) {
      return Undecodable{typeMismatch("challenge", "a string or null")};
    }
    record.challenge = challenge->get<std::string>();
  }

  const auto domains = document.find("domains");
  if (domains == document.end()) {
    return Undecodable{keyNotFound("domains")};
  }
  if (!domains->is_array()) {
    return Undecodable{typeMismatch("domains", "an array of strings")};
  }
  record.domains.reserve(domains->size());
  for (const auto& domain : *domains) {
    if (!domain.is_string()) {
      return Undecodable{typeMismatch("domains", "an array of strings")};
    }
    // get_ref gives the document's own string. A copy made by get<std::string>() would be gone
    // after this statement and leave the view dangling.
    record.domains.push_back(domain.get_ref<const std::string&>());
  }

  const auto blocksAgents = document.find("blocksAgents");
  if (blocksAgents == document.end()) {
    return Undecodable{keyNotFound("blocksAgents")};
  }
  if (!blocksAgents->is_boolean()) {
    return Undecodable{typeMismatch("blocksAgents", "a boolean")};
  }
  record.blocksAgents = blocksAgents->get<bool>();
  return record;
}

// Checks the values, domains before challenge, so a record with both at fault names the domain.
Reading stateOf(const Record& record) {
  auto blocklist = Blocklist::fromTexts(record.domains);
  // On failure the variant holds the index of the refused text, which is copied because the
  // corruption outlives the document.
  if (const auto* invalid = std::get_if<std::size_t>(&blocklist)) {
    return Reading::corrupt({Corruption::InvalidDomain{std::string(record.domains[*invalid])}});
  }
  std::optional<Challenge> challenge;
  if (record.challenge) {
    challenge = Challenge::fromBase64URL(*record.challenge);
    // A challenge that does not decode makes the record corrupt; dropping it would pass the record
    // off as one without a challenge.
    if (!challenge) {
      return Reading::corrupt({Corruption::InvalidChallenge{*record.challenge}});
    }
  }
  Lock lock =
      record.lockedAt ? Lock::locked(*record.lockedAt, challenge) : Lock::unlocked(challenge);
  return Reading::valid(
      VantryState(lock, std::get<Blocklist>(std::move(blocklist)), record.blocksAgents));
}

}  // namespace

std::string Corruption::description() const {
  struct Describe {
    std::string operator()(const NotData& c) const {
      return "value is " + PropertyList::typePhrase(c.typeName) + ", not data";
    }
    std::string operator()(const Undecodable& c) const { return "undecodable: " + c.reason; }
    std::string operator()(const UnsupportedVersion& c) const {
      return fmt::format("unsupported version {}", c.version);
    }
    std::string operator()(const InvalidDomain& c) const {
      return "invalid domain '" + c.text + "'";
    }
    std::string operator()(const InvalidChallenge& c) const {
      return "invalid challenge '" + c.text + "'";
    }
  };
  // std::visit needs an overload for each alternative, so a new kind of corruption does not
  // compile until it is described here.
  return std::visit(Describe{}, value);
}

// A valid state is returned as a reference into this Reading, so it must not be used after the
// Reading is gone.
const VantryState& Reading::state() const {
  if (const auto* state = validState()) {
    return *state;
  }
  return corruption() ? VantryState::failClosed() : VantryState::initial();
}

// A missing dictionary and a dictionary without the key both count as absent; an entry of the
// wrong type is corrupt, which leads state() to the fail-closed state.
Reading read(const std::optional<VendorDictionary>& dictionary) {
  if (!dictionary) {
    return Reading::absent();
  }
  const auto entry = dictionary->find(std::string(key));
  if (entry == dictionary->end()) {
    return Reading::absent();
  }
  const auto* data = entry->second.get<Bytes>();
  if (!data) {
    return Reading::corrupt({Corruption::NotData{entry->second.typeName()}});
  }

  const auto parsed =
      parseJSONText(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  if (const auto* failed = std::get_if<DecodingError>(&parsed)) {
    return Reading::corrupt({Corruption::Undecodable{failed->message}});
  }
  // The document, and with it the views in the decoded record, lives in parsed until this function
  // returns.
  const json& document = std::get<json>(parsed);

  const auto version = decodeVersion(document);
  if (const auto* failed = std::get_if<Undecodable>(&version)) {
    return Reading::corrupt({Corruption::Undecodable{failed->reason}});
  }
  if (std::get<std::int64_t>(version) != 1) {
    return Reading::corrupt({Corruption::UnsupportedVersion{std::get<std::int64_t>(version)}});
  }

  const auto record = decodeRecord(document);
  if (const auto* failed = std::get_if<Undecodable>(&record)) {
    return Reading::corrupt({Corruption::Undecodable{failed->reason}});
  }
  return stateOf(std::get<Record>(record));
}

VendorDictionary writing(const VantryState& state, std::optional<VendorDictionary> dictionary) {
  // Written by hand in sorted key order: every text here is a domain name or base64url, neither of
  // which ever needs escaping, so a list of any size costs one pass and no value per domain. The
  // number goes through the JSON library, which writes doubles that read back bit for bit.
  const Lock& lock = state.lock();
  const auto names = state.blocklist().sortedNames();
  std::string text;
  // A size estimate only: longer names make the string grow.
  text.reserve(96 + names.size() * 24);
  text += R"({"blocksAgents":)";
  text += state.blocksAgents() ? "true" : "false";
  text += R"(,"challenge":)";
  text += lock.challenge() ? "\"" + lock.challenge()->base64URL() + "\"" : "null";
  text += R"(,"domains":[)";
  // The comma goes before each name but the first, so an empty list gives [] and two names give
  // ["a.com","b.com"].
  for (std::size_t i = 0; i < names.size(); ++i) {
    text += i == 0 ? "\"" : ",\"";
    text += names[i];
    text += '"';
  }
  text += R"(],"lockedAt":)";
  text += lock.since() ? json(*lock.since()).dump() : "null";
  text += R"(,"version":1})";

  VendorDictionary result = dictionary.value_or(VendorDictionary{});
  // Replaces an older record under the key, where a plain insert would keep it.
  result.insert_or_assign(std::string(key), PropertyList(Bytes(text.begin(), text.end())));
  return result;
}

}  // namespace vantry::StateRecord
