/*
 * Converts the identifiers between raw bytes and their text and JSON forms, and hashes them for
 * unordered containers. A challenge is read from JSON string to base64url text to bytes, and a
 * failure on the way yields nothing, which fromJSON turns into a decoding error. A MacID is
 * accepted only when writing the parsed bytes back gives the same text.
 */
#include "VantryCore/Identifiers.hpp"

#include <uuid/uuid.h>

#include <nlohmann/json.hpp>

#include "VantryCore/Base64URL.hpp"

namespace vantry {
namespace {

template <std::size_t N>
std::size_t hashBytes(const std::array<std::uint8_t, N>& bytes) {
  // The view carries its length, so zero bytes are hashed like others and don't end the input.
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

std::string Challenge::base64URL() const { return Base64URL::encode(bytes()); }

std::optional<Challenge> Challenge::fromBase64URL(std::string_view text) {
  const auto bytes = Base64URL::decode(text);
  if (!bytes) {
    return std::nullopt;
  }
  return make(*bytes);
}

nlohmann::json Challenge::toJSON() const { return base64URL(); }

Decoded<Challenge> Challenge::fromJSON(const nlohmann::json& value) {
  if (!value.is_string()) {
    return DecodingError{DecodingError::Kind::typeMismatch, {}, "expected a string"};
  }
  // get_ref throws on a value of another type, so the string check above must come first.
  if (auto challenge = fromBase64URL(value.get_ref<const std::string&>())) {
    return *challenge;
  }
  return DecodingError{DecodingError::Kind::dataCorrupted, {}, "not a 32-byte base64url value"};
}

std::optional<MacID> MacID::fromLowercased(std::string_view text) {
  // uuid_parse needs a terminated string of exactly the canonical length.
  if (text.size() != 36) {
    return std::nullopt;
  }
  // 36 characters plus the terminator, which copy doesn't write.
  char buffer[37];
  text.copy(buffer, 36);
  buffer[36] = '\0';
  uuid_t parsed;
  if (uuid_parse(buffer, parsed) != 0) {
    return std::nullopt;
  }
  UUID uuid;
  std::copy(std::begin(parsed), std::end(parsed), uuid.begin());
  MacID mac(uuid);
  // The parser accepts either case; only the form we write is canonical.
  if (mac.lowercased() != text) {
    return std::nullopt;
  }
  return mac;
}

std::string MacID::lowercased() const {
  uuid_t raw;
  std::copy(uuid_.begin(), uuid_.end(), std::begin(raw));
  char text[37];
  uuid_unparse_lower(raw, text);
  // The terminator that uuid_unparse_lower writes at index 36 is left out.
  return std::string(text, 36);
}

}  // namespace vantry

std::size_t std::hash<vantry::Challenge>::operator()(const vantry::Challenge& c) const noexcept {
  return vantry::hashBytes(c.bytes());
}
std::size_t std::hash<vantry::PairingSecret>::operator()(
    const vantry::PairingSecret& s) const noexcept {
  return vantry::hashBytes(s.bytes());
}
std::size_t std::hash<vantry::MacID>::operator()(const vantry::MacID& mac) const noexcept {
  return vantry::hashBytes(mac.uuid());
}
