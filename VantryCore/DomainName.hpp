#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vantry {

// Room for a normalised name: host names of up to 253 characters never touch the heap.
struct DomainNameBuffer {
  std::array<char, 256> inline_;
  std::string heap_;
};

// Normalises a domain name the way Domain construction does: trims Unicode white space, maps to
// lower case, drops one trailing dot, and checks every label. Gives a view into the buffer, or
// nothing when the text is not a valid name. ASCII texts take a fast path without allocating.
std::optional<std::string_view> normalizeDomainName(std::string_view text,
                                                    DomainNameBuffer& buffer);

}  // namespace vantry
