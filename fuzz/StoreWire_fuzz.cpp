// Every local user may connect to the store service's socket and send it anything. The frame
// reader must never crash, and cut the same messages from the bytes whether they come at once or
// in pieces, refusing a frame over its limit; an edit or signed change it decodes encodes to
// one that decodes the same.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "VantryStore/StoreWire.hpp"

namespace {

using namespace vantry;

// Small, so that frames over the limit are found as often as those under it.
constexpr std::size_t limit = 4096;

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

struct Messages {
  std::vector<nlohmann::json> messages;
  bool failed = false;
  bool operator==(const Messages&) const = default;
};

Messages cut(std::string_view bytes, std::size_t pieceSize) {
  StoreWire::FrameReader reader(limit);
  Messages read;
  for (std::size_t at = 0; at < bytes.size() && !read.failed; at += pieceSize) {
    reader.append(bytes.substr(at, pieceSize));
    while (true) {
      auto next = reader.next();
      if (std::holds_alternative<std::monostate>(next)) {
        break;
      }
      if (std::holds_alternative<FilterError>(next)) {
        read.failed = true;
        break;
      }
      read.messages.push_back(std::get<nlohmann::json>(std::move(next)));
    }
  }
  return read;
}

void checkDecoders(const nlohmann::json& message) {
  for (const auto& value : {message, message.value("edit", nlohmann::json())}) {
    if (const auto edit = StoreWire::decodeEdit(value)) {
      const auto again =
          StoreWire::decodeEdit(nlohmann::json::parse(StoreWire::encode(*edit).dump()));
      require(again && *again == *edit);
    }
  }
  for (const auto& value : {message, message.value("proof", nlohmann::json())}) {
    if (const auto change = StoreWire::decodeSignedChange(value)) {
      const auto again = StoreWire::decodeSignedChange(StoreWire::encode(*change));
      require(again && *again == *change);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto atOnce = cut(bytes, std::max<std::size_t>(size, 1));
  const std::size_t pieceSize = 1 + (size == 0 ? 0 : data[size - 1] % 16);
  require(cut(bytes, pieceSize) == atOnce);
  for (const auto& message : atOnce.messages) {
    require(message.is_object());
    checkDecoders(message);
  }
  // The input as a frame's text too: the fuzzer seldom makes a frame's length right.
  const auto parsed = nlohmann::json::parse(bytes, nullptr, false);
  if (parsed.is_object() && bytes.find('\0') == std::string_view::npos) {
    checkDecoders(parsed);
    const auto framed = StoreWire::frame(parsed);
    const auto again = cut(framed, framed.size());
    require(framed.size() > limit + 4 ? again.failed : again.messages == std::vector{parsed});
  }
  return 0;
}
