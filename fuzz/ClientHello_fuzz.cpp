// The server-name reader parses the first bytes that any program on the machine sends. It must
// never crash or read past what it is given; when it asks for more bytes it asks for more than it
// has; supplying what a prefix asks for either gives the answer of the longer data or a larger
// count; a name it returns is one that a ClientHello may carry; a complete ClientHello cut into
// any other records (empty ones among them) and sent in any segments gives the same answer, and
// the looks that the peek asks for never go beyond it; and reading each longer look on from the
// progress that the last one left gives the answer of reading it from its start.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "VantryCore/ClientHello.hpp"

namespace {

using vantry::ClientHelloParse;

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// Parses exactly count bytes in a buffer of their own, so that reading one byte more is caught,
// from their start and on from the progress, which must give the same answer.
ClientHelloParse parsePrefix(const std::uint8_t* data, std::size_t count,
                             vantry::ClientHelloProgress& progress) {
  const auto copy = std::make_unique<std::uint8_t[]>(count);
  std::copy(data, data + count, copy.get());
  const std::span<const std::uint8_t> bytes(copy.get(), count);
  const auto fromStart = vantry::serverName(bytes);
  require(vantry::serverName(bytes, progress) == fromStart);
  return fromStart;
}

ClientHelloParse parsePrefix(const std::uint8_t* data, std::size_t count) {
  vantry::ClientHelloProgress fresh;
  return parsePrefix(data, count, fresh);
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
  vantry::ClientHelloProgress progress;
  for (;;) {
    const auto parse = parsePrefix(data, held, progress);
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

bool isComplete(const ClientHelloParse& parse) {
  return std::holds_alternative<ClientHelloParse::ServerName>(parse.value) ||
         std::holds_alternative<ClientHelloParse::NoServerName>(parse.value);
}

// The handshake message that the records at the start of the data carry, when it is complete.
std::vector<std::uint8_t> handshakeMessage(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> message;
  std::size_t need = 4;
  for (std::size_t record = 0; message.size() < need && record + 5 <= size;) {
    const std::size_t length = std::size_t{data[record + 3]} << 8 | data[record + 4];
    const std::size_t end = std::min(record + 5 + length, size);
    message.insert(message.end(), data + record + 5, data + end);
    if (message.size() >= 4) {
      need = 4 + (std::size_t{message[1]} << 16 | std::size_t{message[2]} << 8 | message[3]);
    }
    record = end;
  }
  message.resize(std::min(message.size(), need));
  return message;
}

// The message in records of sizes drawn from `random`, empty ones among them.
std::vector<std::uint8_t> recut(const std::vector<std::uint8_t>& message,
                                std::minstd_rand& random) {
  std::vector<std::uint8_t> stream;
  const std::size_t largest = std::size_t{1} << (random() % 15);
  for (std::size_t at = 0; at < message.size();) {
    const std::size_t fragment =
        random() % 8 == 0 ? 0 : std::min(message.size() - at, 1 + random() % largest);
    stream.insert(stream.end(), {22, 3, static_cast<std::uint8_t>(random() % 4)});
    stream.push_back(static_cast<std::uint8_t>(fragment >> 8));
    stream.push_back(static_cast<std::uint8_t>(fragment));
    stream.insert(stream.end(), message.begin() + at, message.begin() + at + fragment);
    at += fragment;
  }
  return stream;
}

// Sends the stream in segments drawn from `random`, looking as the filter does: at once when the
// first segment arrives, then whenever the bytes that the peek asked for are held, each look read
// on from the last one's progress.
void sendInSegments(const std::vector<std::uint8_t>& stream, std::minstd_rand& random,
                    const ClientHelloParse& whole) {
  std::size_t held = 0;
  std::size_t wanted = 1;
  vantry::ClientHelloProgress progress;
  while (held < stream.size()) {
    held = std::min(stream.size(), held + 1 + random() % 64);
    if (held < wanted) {
      continue;
    }
    const auto parse = parsePrefix(stream.data(), held, progress);
    const auto* need = std::get_if<ClientHelloParse::NeedMoreBytes>(&parse.value);
    if (!need) {
      require(parse == whole);
      return;
    }
    require(need->totalBytes > held && need->totalBytes <= stream.size());
    const auto step = vantry::ServerNamePeek::nextStep(parse, progress);
    const auto* more = std::get_if<vantry::ServerNamePeek::Step::PeekMore>(&step.value);
    if (!more) {  // asks beyond the largest look, as only a stream beyond it can
      require(stream.size() > vantry::ServerNamePeek::maxBytes);
      return;
    }
    require(more->totalBytes >= need->totalBytes && more->totalBytes <= stream.size());
    wanted = more->totalBytes;
  }
  require(false);  // the whole stream holds the whole message
}

void checkRecut(const std::uint8_t* data, std::size_t size, const ClientHelloParse& whole) {
  const auto message = handshakeMessage(data, size);
  std::uint32_t seed = 2166136261u;
  for (std::size_t at = 0; at < size; ++at) {
    seed = (seed ^ data[at]) * 16777619u;
  }
  std::minstd_rand random(seed);
  for (int round = 0; round < 4; ++round) {
    const auto stream = recut(message, random);
    require(parsePrefix(stream.data(), stream.size()) == whole);
    sendInSegments(stream, random, whole);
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
  if (isComplete(whole)) {
    checkRecut(data, size, whole);
  }
  return 0;
}
