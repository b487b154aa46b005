#include "VantryCore/StateRecord.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace vantry::StateRecord {
namespace {

using nlohmann::json;

// A record is a flat object of five members; anything nested deeper than this is not one of ours
// and would only cost stack.
constexpr int maxDepth = 8;

struct Undecodable {
  std::string reason;
};

std::variant<json, Undecodable> parse(std::string_view text) {
  // nlohmann's lexer stops at a NUL and would accept what precedes it.
  if (text.find('\0') != std::string_view::npos) {
    return Undecodable{"the data holds a NUL byte"};
  }
  const json::parser_callback_t limitDepth = [](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start ||
         event == json::parse_event_t::array_start) &&
        depth + 1 > maxDepth) {
      throw json::out_of_range::create(406, "nesting deeper than 8 levels", nullptr);
    }
    return true;
  };
  try {
    return json::parse(text, limitDepth);
  } catch (const json::exception& error) {
    return Undecodable{error.what()};
  }
}

std::string keyNotFound(std::string_view key) {
  return fmt::format("key not found: '{}'", key);
}

std::string typeMismatch(std::string_view key, std::string_view expected) {
  return fmt::format("type mismatch at '{}': expected {}", key, expected);
}

struct Record {
  std::optional<TimePoint> lockedAt;
  std::optional<std::string> challenge;
  std::vector<std::string> domains;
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
    if (version->is_number_unsigned() &&
        version->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return Undecodable{"version out of range"};
    }
    return version->get<std::int64_t>();
  }
  return Undecodable{typeMismatch("version", "an integer")};
}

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
    record.domains.push_back(domain.get<std::string>());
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

Reading stateOf(const Record& record) {
  std::vector<Domain> domains;
  domains.reserve(record.domains.size());
  for (const auto& text : record.domains) {
    auto domain = Domain::make(text);
    if (!domain) {
      return Reading::corrupt({Corruption::InvalidDomain{text}});
    }
    domains.push_back(*std::move(domain));
  }
  std::optional<Challenge> challenge;
  if (record.challenge) {
    challenge = Challenge::fromBase64URL(*record.challenge);
    if (!challenge) {
      return Reading::corrupt({Corruption::InvalidChallenge{*record.challenge}});
    }
  }
  Lock lock = record.lockedAt ? Lock::locked(*record.lockedAt, challenge)
                              : Lock::unlocked(challenge);
  return Reading::valid(VantryState(lock, Blocklist(std::move(domains)), record.blocksAgents));
}

}  // namespace

std::string Corruption::description() const {
  struct Describe {
    std::string operator()(const NotData& c) const {
      return "value is a " + c.typeName + ", not data";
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
  return std::visit(Describe{}, value);
}

const VantryState& Reading::state() const {
  if (const auto* state = validState()) {
    return *state;
  }
  return corruption() ? VantryState::failClosed() : VantryState::initial();
}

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

  auto parsed = parse(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  if (auto* failed = std::get_if<Undecodable>(&parsed)) {
    return Reading::corrupt({Corruption::Undecodable{std::move(failed->reason)}});
  }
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
  const Lock& lock = state.lock();
  json document = json::object();
  document["blocksAgents"] = state.blocksAgents();
  document["challenge"] = lock.challenge() ? json(lock.challenge()->base64URL()) : json(nullptr);
  json domains = json::array();
  for (const auto& domain : state.blocklist().sorted()) {
    domains.push_back(domain.name());
  }
  document["domains"] = std::move(domains);
  document["lockedAt"] = lock.since() ? json(*lock.since()) : json(nullptr);
  document["version"] = 1;

  const std::string text = document.dump();
  VendorDictionary result = dictionary.value_or(VendorDictionary{});
  result.insert_or_assign(std::string(key), PropertyList(Bytes(text.begin(), text.end())));
  return result;
}

}  // namespace vantry::StateRecord
