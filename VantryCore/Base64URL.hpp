#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "VantryCore/Bytes.hpp"

// The one text form of every byte string the system sends or stores: base64url without "=".
namespace vantry::Base64URL {

std::string encode(std::span<const std::uint8_t> bytes);

// Accepts only the canonical form that encode produces; anything else gives nothing.
std::optional<Bytes> decode(std::string_view text);

}  // namespace vantry::Base64URL
