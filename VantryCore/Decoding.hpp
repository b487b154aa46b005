#pragma once

#include <string>
#include <variant>

namespace vantry {

// Why a value read from outside JSON could not be decoded, and at which key.
struct DecodingError {
  enum class Kind { keyNotFound, typeMismatch, dataCorrupted };

  Kind kind;
  std::string key;      // the key where decoding stopped; empty for the top-level value
  std::string message;  // what was wrong there

  bool operator==(const DecodingError&) const = default;

  // "data corrupted at 'challenge': not a 32-byte base64url value"
  std::string description() const;
};

// A decoded value, or why it could not be decoded.
template <class T>
using Decoded = std::variant<T, DecodingError>;

}  // namespace vantry
