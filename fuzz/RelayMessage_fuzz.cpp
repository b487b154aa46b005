// Every relay decoder reads text from the network: none may crash, and whatever one accepts must
// re-encode to a text that decodes to an equal value and encodes the same again.
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "VantryCore/RelayMessages.hpp"

namespace {

template <class Message>
void checkCanonical(const vantry::Decoded<Message>& decoded) {
  const auto* message = std::get_if<Message>(&decoded);
  if (message == nullptr) {
    if (std::get<vantry::DecodingError>(decoded).description().empty()) {
      std::abort();
    }
    return;
  }
  const std::string text = message->encoded();
  const auto again = Message::fromEncoded(text);
  if (!std::holds_alternative<Message>(again) || std::get<Message>(again) != *message ||
      std::get<Message>(again).encoded() != text) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkCanonical(vantry::RelayMessage::fromEncoded(std::span(data, size)));
  checkCanonical(vantry::MacMessage::fromEncoded(text));
  checkCanonical(vantry::ChallengeResponse::fromEncoded(text));
  checkCanonical(vantry::ChangeRequest::fromEncoded(text));
  checkCanonical(vantry::PairRequest::fromEncoded(text));
  return 0;
}
