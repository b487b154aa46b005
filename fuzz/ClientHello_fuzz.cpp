// The server-name reader parses the first bytes that any program on the machine sends. It must
// never crash or read past what it is given; when it asks for more bytes it asks for more than it
// has; supplying what a prefix asks for either gives the answer of the longer data or a larger
// count; and a name it returns is one that a ClientHello may carry.
#include <algorithm>
#include <cstdlib>
#include <memory>

#include "VantryCore/ClientHello.hpp"

namespace {

using vantry::ClientHelloParse;

// Parses exactly count bytes in a buffer of their own, so that reading one byte more is caught.
ClientHelloParse parsePrefix(const std::uint8_t* data, std::size_t count) {
  const auto copy = std::make_unique<std::uint8_t[]>(count);
  std::copy(data, data + count, copy.get());
  return vantry::serverName(std::span<const std::uint8_t>(copy.get(), count));
}

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

void checkAnswer(const ClientHelloParse& parse, std::size_t count) {
  if (const auto* need = std::get_if<ClientHelloParse::NeedMoreBytes>(&parse.value)) {
    require(need->totalBytes > count);
  }
  if (const auto* found = std::get_if<ClientHelloParse::ServerName>(&parse.value)) {
    require(!found->name.empty() && found->name.size() <= 255);
    require(std::all_of(found->name.begin(), found->name.end(),
                        [](char c) { return c >= 0x21 && c <= 0x7E; }));
  }
}

// From a prefix of the data, supplies what each parse asks for while the data holds it. Each
// answer must ask for more than it had, and a final answer must be the one of the whole data.
void followFrom(std::size_t held, const std::uint8_t* data, std::size_t size,
                const ClientHelloParse& whole) {
  for (;;) {
    const auto parse = parsePrefix(data, held);
    checkAnswer(parse, held);
    const auto* need = std::get_if<ClientHelloParse::NeedMoreBytes>(&parse.value);
    if (!need) {
      require(parse == whole);
      return;
    }
    if (need->totalBytes > size) {
      return;
    }
    held = need->totalBytes;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto whole = parsePrefix(data, size);
  checkAnswer(whole, size);
  for (const std::size_t start :
       {std::size_t{0}, size / 3, size / 2, size - std::min(size, std::size_t{1})}) {
    followFrom(start, data, size, whole);
  }
  return 0;
}
