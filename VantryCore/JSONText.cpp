#include "VantryCore/JSONText.hpp"

#include <fmt/format.h>

namespace vantry {
namespace {

DecodingError corrupted(std::string message) {
  return DecodingError{DecodingError::Kind::dataCorrupted, {}, std::move(message)};
}

}  // namespace

Decoded<nlohmann::json> parseJSONText(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return corrupted("not valid JSON");
  }
  // The parser reports the depth outside the container it is about to open. A container too deep
  // is discarded and marks the text; parsing goes on without building anything more.
  bool tooDeep = false;
  const auto limitDepth = [&tooDeep](int depth, nlohmann::json::parse_event_t event,
                                     nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        depth + 1 > maxJSONDepth) {
      tooDeep = true;
      return false;
    }
    return true;
  };
  // Without exceptions: a failed parse gives a discarded value. Text from outside fails often,
  // and throwing for it costs more than the parse.
  auto parsed = nlohmann::json::parse(text, limitDepth, /*allow_exceptions=*/false);
  // Reported first, as the earlier fault: the text went too deep before it ended or broke.
  if (tooDeep) {
    return corrupted(fmt::format("nested deeper than {} levels", maxJSONDepth));
  }
  if (parsed.is_discarded()) {
    return corrupted("not valid JSON");
  }
  return parsed;
}

}  // namespace vantry
