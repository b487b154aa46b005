/*
 * Makes and prints flow UUIDs with libuuid, which works directly on the identifier's 16 bytes.
 */
#include <uuid/uuid.h>

#include "Platform/ContentFilter/FilterFlow.hpp"

namespace vantry {

FlowIdentifier FlowIdentifier::random() {
  FlowIdentifier identifier;
  uuid_generate_random(identifier.bytes.data());
  return identifier;
}

std::string FlowIdentifier::uuidString() const {
  // 36 characters and the closing NUL.
  char text[37];
  uuid_unparse_upper(bytes.data(), text);
  return text;
}

}  // namespace vantry
