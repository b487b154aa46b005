#include "VantryCore/JSONText.hpp"

#include <fmt/format.h>

namespace vantry {
namespace {

struct TooDeep {};

DecodingError corrupted(std::string message) {
  return DecodingError{DecodingError::Kind::dataCorrupted, {}, std::move(message)};
}

}  // namespace

Decoded<nlohmann::json> parseJSONText(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return corrupted("not valid JSON");
  }
  // The parser reports the depth outside the container it is about to open.
  const auto limitDepth = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        depth + 1 > maxJSONDepth) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text, limitDepth);
  } catch (const TooDeep&) {
    return corrupted(fmt::format("nested deeper than {} levels", maxJSONDepth));
  } catch (const nlohmann::json::exception&) {
    return corrupted("not valid JSON");
  }
}

}  // namespace vantry
