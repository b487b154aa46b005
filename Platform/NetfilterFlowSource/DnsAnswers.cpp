#include "Platform/NetfilterFlowSource/DnsAnswers.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <optional>

namespace vantry {
namespace {

constexpr std::uint16_t typeA = 1;
constexpr std::uint16_t typeAAAA = 28;
constexpr std::uint16_t classInternet = 1;
constexpr std::size_t maximumNameLength = 253;

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> message) : message_(message) {}

  std::optional<std::uint16_t> read16() {
    if (at_ + 2 > message_.size()) {
      return std::nullopt;
    }
    const auto value = static_cast<std::uint16_t>(message_[at_] << 8 | message_[at_ + 1]);
    at_ += 2;
    return value;
  }
  std::optional<std::uint32_t> read32() {
    const auto high = read16();
    const auto low = read16();
    if (!high || !low) {
      return std::nullopt;
    }
    return static_cast<std::uint32_t>(*high) << 16 | *low;
  }
  std::optional<std::span<const std::uint8_t>> bytes(std::size_t count) {
    if (at_ + count > message_.size()) {
      return std::nullopt;
    }
    const auto span = message_.subspan(at_, count);
    at_ += count;
    return span;
  }

  // A name, following compression pointers (each must point back, so none loops); moves past
  // its first run of labels.
  std::optional<std::string> name() {
    std::string text;
    std::size_t position = at_;
    std::optional<std::size_t> resume;
    while (true) {
      if (position >= message_.size()) {
        return std::nullopt;
      }
      const std::uint8_t length = message_[position];
      if ((length & 0xc0) == 0xc0) {
        if (position + 1 >= message_.size()) {
          return std::nullopt;
        }
        const std::size_t target =
            static_cast<std::size_t>(length & 0x3f) << 8 | message_[position + 1];
        if (target >= position) {
          return std::nullopt;
        }
        if (!resume) {
          resume = position + 2;
        }
        position = target;
        continue;
      }
      if (length & 0xc0) {
        return std::nullopt;
      }
      if (length == 0) {
        at_ = resume.value_or(position + 1);
        return text;
      }
      if (position + 1 + length > message_.size() ||
          text.size() + length + 1 > maximumNameLength + 1) {
        return std::nullopt;
      }
      if (!text.empty()) {
        text += '.';
      }
      for (std::size_t at = position + 1; at <= position + length; ++at) {
        const auto c = static_cast<char>(message_[at]);
        text += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      }
      position += 1 + length;
    }
  }

 private:
  std::span<const std::uint8_t> message_;
  std::size_t at_ = 0;
};

}  // namespace

std::vector<DnsAddress> readDnsAnswers(std::span<const std::uint8_t> message) {
  Reader reader(message);
  const auto id = reader.read16();
  const auto flags = reader.read16();
  const auto questions = reader.read16();
  const auto answers = reader.read16();
  if (!reader.read32() || !id || !flags || !questions || !answers) {
    return {};
  }
  // A response (QR set) without error (RCODE 0), to one question.
  if (!(*flags & 0x8000) || (*flags & 0x000f) != 0 || *questions != 1) {
    return {};
  }
  const auto asked = reader.name();
  if (!asked || asked->empty() || !reader.read32()) {
    return {};
  }
  std::vector<DnsAddress> found;
  for (std::uint16_t record = 0; record < *answers; ++record) {
    const auto owner = reader.name();
    const auto type = reader.read16();
    const auto recordClass = reader.read16();
    const auto ttl = reader.read32();
    const auto length = reader.read16();
    if (!owner || !type || !recordClass || !ttl || !length) {
      return {};
    }
    const auto data = reader.bytes(*length);
    if (!data) {
      return {};
    }
    if (*recordClass != classInternet) {
      continue;
    }
    DnsAddress address{*asked, 0, {}, *ttl};
    if (*type == typeA && data->size() == 4) {
      address.family = AF_INET;
    } else if (*type == typeAAAA && data->size() == 16) {
      address.family = AF_INET6;
    } else {
      continue;
    }
    std::copy(data->begin(), data->end(), address.address.begin());
    found.push_back(address);
  }
  return found;
}

}  // namespace vantry
