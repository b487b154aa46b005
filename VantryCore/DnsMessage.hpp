#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vantry {

// Reads a DNS message in its wire form field by field; every read gives nothing once the message
// ends too early, and moves on past what it read.
class DnsMessageReader {
 public:
  // Reading from `at`: a record's data within its message, whose names may point back into it.
  explicit DnsMessageReader(std::span<const std::uint8_t> message, std::size_t at = 0)
      : message_(message), at_(at) {}

  std::optional<std::uint16_t> read16();
  std::optional<std::uint32_t> read32();
  std::optional<std::span<const std::uint8_t>> bytes(std::size_t count);
  // A name, lower case and without the final dot, following compression pointers (each must
  // point back, so none loops); moves past its first run of labels. Nothing for a name longer
  // than a DNS name may be (253 characters in its dotted form).
  std::optional<std::string> name();
  bool atEnd() const { return at_ == message_.size(); }
  std::size_t offset() const { return at_; }

 private:
  std::span<const std::uint8_t> message_;
  std::size_t at_ = 0;
};

// The names a standard DNS query asks about, lower case and without the final dot: nothing for
// a response, another kind of query, or a message whose questions do not read whole.
std::vector<std::string> dnsQuestionNames(std::span<const std::uint8_t> message);

}  // namespace vantry
