/*
 * Builds the one-line text of a decoding failure: the kind first, then the key and the message,
 * each left out when it is empty.
 */
#include "VantryCore/Decoding.hpp"

namespace vantry {

std::string DecodingError::description() const {
  std::string text;
  switch (kind) {
    case Kind::keyNotFound:
      text = "key not found";
      break;
    case Kind::typeMismatch:
      text = "type mismatch";
      break;
    case Kind::dataCorrupted:
      text = "data corrupted";
      break;
  }
  if (!key.empty()) {
    text += " at '" + key + "'";
  }
  if (!message.empty()) {
    text += ": " + message;
  }
  return text;
}

}  // namespace vantry
