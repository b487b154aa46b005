#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Platform/ContentFilter/FilterError.hpp"
#include "Platform/ContentFilter/PropertyListXml.hpp"
#include "Platform/ContentFilter/StoredFilterConfiguration.hpp"
#include "VantryCore/VantryState.hpp"
#include "VantryStore/SignedChange.hpp"

// The messages between the store service and its clients on the service's Unix socket: each a
// JSON object in a frame of its own, a 4-byte big-endian length and then the text.
namespace vantry::StoreWire {

inline constexpr const char* socketVariable = "VANTRY_STORE_SOCKET";
inline constexpr const char* defaultSocketPath = "/run/vantrykey/store.sock";

// $VANTRY_STORE_SOCKET, else the system service's socket.
std::filesystem::path socketPath();

// A client sends edits, never whole states, so that what the service holds of a request begun is
// small; an answer may carry a whole configuration.
inline constexpr std::size_t maximumRequestBytes = 64 * 1024;
inline constexpr std::size_t maximumAnswerBytes = PropertyListXml::maximumBytes + 1024 * 1024;

std::string frame(const nlohmann::json& message);

// Collects bytes as they arrive and cuts them into messages.
class FrameReader {
 public:
  explicit FrameReader(std::size_t maximumBytes) : maximumBytes_(maximumBytes) {}

  void append(std::string_view bytes) { buffer_.append(bytes); }
  // Whether bytes of a message still to be taken have arrived.
  bool holdsPart() const { return !buffer_.empty(); }
  // The next whole message, none while it has not fully arrived, or an error for a frame over
  // the limit or text that is not a JSON object (after which the stream is unusable).
  std::variant<std::monostate, nlohmann::json, FilterError> next();

 private:
  std::size_t maximumBytes_;
  std::string buffer_;
};

nlohmann::json encode(const Edit& edit);
std::optional<Edit> decodeEdit(const nlohmann::json& value);

nlohmann::json encode(const SignedChange& change);
std::optional<SignedChange> decodeSignedChange(const nlohmann::json& value);

// The configuration as its file holds it: property-list text.
std::variant<std::string, FilterError> configurationText(
    const StoredFilterConfiguration& configuration);
std::variant<StoredFilterConfiguration, FilterError> configurationFromText(std::string_view text);

// The text of a string member, or none.
std::optional<std::string> text(const nlohmann::json& message, const char* key);

}  // namespace vantry::StoreWire
