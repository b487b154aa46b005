/*
 * Builds DNS messages byte by byte: each call appends big-endian numbers, a name or raw bytes and
 * returns the message, so chained calls follow the wire order. Nothing is checked, so broken
 * messages can be written as readily as whole ones.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "VantryCore/Bytes.hpp"

namespace vantry {

// A DNS message in its wire form, as a program or a server writes it.
struct Message {
  Bytes bytes;

  Message& u16(std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    bytes.push_back(static_cast<std::uint8_t>(value));
    return *this;
  }
  Message& u32(std::uint32_t value) {
    return u16(static_cast<std::uint16_t>(value >> 16)).u16(static_cast<std::uint16_t>(value));
  }
  // Writes a length byte before each dot-separated label and a zero byte at the end: "a.example"
  // becomes 1 'a' 7 "example" 0, 11 bytes in all.
  Message& name(const std::string& dotted) {
    std::size_t start = 0;
    while (start < dotted.size()) {
      const auto end = std::min(dotted.find('.', start), dotted.size());
      bytes.push_back(static_cast<std::uint8_t>(end - start));
      bytes.insert(bytes.end(), dotted.begin() + static_cast<std::ptrdiff_t>(start),
                   dotted.begin() + static_cast<std::ptrdiff_t>(end));
      start = end + 1;
    }
    bytes.push_back(0);
    return *this;
  }
  Message& pointer(std::uint16_t offset) { return u16(0xc000 | offset); }
  Message& raw(const Bytes& data) {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return *this;
  }
  Message& record(std::uint16_t type, std::uint32_t ttl, const Bytes& data) {
    return u16(type).u16(1).u32(ttl).u16(static_cast<std::uint16_t>(data.size())).raw(data);
  }
};

}  // namespace vantry
