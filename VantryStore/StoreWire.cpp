/*
 * Builds and reads the messages that pass over the store's socket. Outgoing JSON gets a length
 * prefix from frame; incoming bytes gather in a FrameReader, whose next cuts them back into
 * objects by that same prefix. The encode and decode functions map edits and signed changes to
 * JSON members and back, so a member name or case text changed on one side must change on the
 * other. The JSON decoders answer a missing or mistyped member with nullopt, while configurations
 * travel as property-list text and report a FilterError.
 */
#include "VantryStore/StoreWire.hpp"

#include <cstdlib>

#include "Platform/ContentFilter/ConfigurationFileFormat.hpp"
#include "VantryCore/Base64URL.hpp"
#include "VantryCore/Overloaded.hpp"

namespace vantry::StoreWire {

namespace {

// The shifts in frame, 24 down to 0, write exactly this many bytes, so the two change together.
constexpr std::size_t headerBytes = 4;

std::optional<Challenge> challengeOf(const nlohmann::json& value, const char* key) {
  const auto encoded = text(value, key);
  return encoded ? Challenge::fromBase64URL(*encoded) : std::nullopt;
}

std::optional<Domain> domainOf(const nlohmann::json& value) {
  const auto name = text(value, "domain");
  return name ? Domain::make(*name) : std::nullopt;
}

}  // namespace

std::filesystem::path socketPath() {
  // A variable that is set but empty counts as unset.
  const char* configured = std::getenv(socketVariable);
  return configured && *configured ? configured : defaultSocketPath;
}

std::string frame(const nlohmann::json& message) {
  const std::string body = message.dump();
  const auto size = static_cast<std::uint32_t>(body.size());
  std::string framed;
  framed.reserve(headerBytes + body.size());
  // Most significant byte first: a body of 300 bytes (0x12c) gets the prefix 00 00 01 2c.
  for (int shift = 24; shift >= 0; shift -= 8) {
    framed.push_back(static_cast<char>((size >> shift) & 0xff));
  }
  framed.append(body);
  return framed;
}

// Gives at most one message a call; one append can bring several frames, so callers repeat it
// until it gives monostate.
std::variant<std::monostate, nlohmann::json, FilterError> FrameReader::next() {
  if (buffer_.size() < headerBytes) {
    return std::monostate{};
  }
  std::size_t size = 0;
  for (std::size_t at = 0; at < headerBytes; ++at) {
    // The cast keeps a byte above 0x7f from being sign-extended where char is signed. For 00 00 01
    // 2c the size goes 0, 0, 1, then 256 + 44 = 300.
    size = (size << 8) | static_cast<std::uint8_t>(buffer_[at]);
  }
  // Tested before the body is awaited, so an oversized frame is refused on its header alone.
  // Nothing is erased, so every later call gives the same error.
  if (size > maximumBytes_) {
    return FilterError{"The store's message is larger than allowed."};
  }
  // The header stays in the buffer and is read again on the next call.
  if (buffer_.size() < headerBytes + size) {
    return std::monostate{};
  }
  const std::string_view body(buffer_.data() + headerBytes, size);
  // A NUL would end the parser's input early and let trailing bytes pass unseen.
  auto message = body.find('\0') == std::string_view::npos
                     ? nlohmann::json::parse(body, nullptr, false)
                     : nlohmann::json(nlohmann::json::value_t::discarded);
  // Only now, since body is a view into buffer_. Text that does not parse, an empty body included,
  // comes out as a discarded value, which the object test below turns into the error.
  buffer_.erase(0, headerBytes + size);
  if (!message.is_object()) {
    return FilterError{"The store's message is not a JSON object."};
  }
  return message;
}

std::optional<std::string> text(const nlohmann::json& message, const char* key) {
  // On a value that is not an object, find gives end(), so this is none there too.
  const auto found = message.find(key);
  if (found == message.end() || !found->is_string()) {
    return std::nullopt;
  }
  return found->get<std::string>();
}

nlohmann::json encode(const Edit& edit) {
  // The visitor has no catch-all, so a new kind of edit fails to compile here until it has a case;
  // decodeEdit gives no such warning.
  return std::visit(
      Overloaded{
          [](const Edit::Lock& lock) -> nlohmann::json {
            return {{"case", "lock"}, {"at", lock.at}, {"challenge", lock.challenge.base64URL()}};
          },
          [](const Edit::Unlock& unlock) -> nlohmann::json {
            return {{"case", "unlock"},
                    {"proving", unlock.proving.base64URL()},
                    {"challenge", unlock.challenge.base64URL()}};
          },
          [](const Edit::Add& add) -> nlohmann::json {
            return {{"case", "add"}, {"domain", add.domain.name()}};
          },
          [](const Edit::Remove& remove) -> nlohmann::json {
            return {{"case", "remove"}, {"domain", remove.domain.name()}};
          },
          [](const Edit::SetBlocksAgents& set) -> nlohmann::json {
            return {{"case", "setBlocksAgents"}, {"blocksAgents", set.blocksAgents}};
          },
      },
      edit.value);
}

std::optional<Edit> decodeEdit(const nlohmann::json& value) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  // A missing case becomes the empty text, which matches no kind and falls through to the last
  // nullopt.
  const auto kind = text(value, "case").value_or("");
  if (kind == "lock") {
    const auto at = value.find("at");
    const auto challenge = challengeOf(value, "challenge");
    // Whole numbers pass as well: 5 is read as 5.0.
    if (at == value.end() || !at->is_number() || !challenge) {
      return std::nullopt;
    }
    return Edit::lock(at->get<double>(), *challenge);
  }
  if (kind == "unlock") {
    const auto proving = challengeOf(value, "proving");
    const auto challenge = challengeOf(value, "challenge");
    if (!proving || !challenge) {
      return std::nullopt;
    }
    return Edit::unlock(*proving, *challenge);
  }
  if (kind == "add" || kind == "remove") {
    auto domain = domainOf(value);
    if (!domain) {
      return std::nullopt;
    }
    return kind == "add" ? Edit::add(std::move(*domain)) : Edit::remove(std::move(*domain));
  }
  if (kind == "setBlocksAgents") {
    const auto blocksAgents = value.find("blocksAgents");
    if (blocksAgents == value.end() || !blocksAgents->is_boolean()) {
      return std::nullopt;
    }
    return Edit::setBlocksAgents(blocksAgents->get<bool>());
  }
  return std::nullopt;
}

nlohmann::json encode(const SignedChange& change) {
  return {{"action", std::string(ChangeSignature::to_string(change.action))},
          {"challenge", change.challenge.base64URL()},
          {"signature", Base64URL::encode(change.signature)}};
}

std::optional<SignedChange> decodeSignedChange(const nlohmann::json& value) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  const auto action = text(value, "action");
  const auto challenge = challengeOf(value, "challenge");
  const auto signatureText = text(value, "signature");
  // Only decoded here, not verified against any key.
  const auto signature = signatureText ? Base64URL::decode(*signatureText) : std::nullopt;
  if (!action || !challenge || !signature) {
    return std::nullopt;
  }
  // Matching against to_string keeps the accepted texts the same as those encode writes; an action
  // absent from allActions cannot be read back.
  for (const auto candidate : ChangeSignature::allActions) {
    if (ChangeSignature::to_string(candidate) == *action) {
      return SignedChange{candidate, *challenge, *signature};
    }
  }
  return std::nullopt;
}

std::variant<std::string, FilterError> configurationText(
    const StoredFilterConfiguration& configuration) {
  return PropertyListXml::write(ConfigurationFileFormat::encode(configuration));
}

std::variant<StoredFilterConfiguration, FilterError> configurationFromText(std::string_view text) {
  auto list = PropertyListXml::read(text);
  if (auto* error = std::get_if<FilterError>(&list)) {
    return *error;
  }
  return ConfigurationFileFormat::decode(std::get<PropertyList>(list));
}

}  // namespace vantry::StoreWire
