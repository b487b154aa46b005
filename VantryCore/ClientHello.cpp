#include "VantryCore/ClientHello.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "VantryCore/ByteCursor.hpp"

namespace vantry {
namespace {

using ByteSpan = std::span<const std::uint8_t>;

constexpr std::uint8_t handshakeContentType = 22;
constexpr std::uint8_t tlsMajorVersion = 3;
constexpr std::uint8_t clientHelloType = 1;
constexpr std::size_t recordHeaderBytes = 5;
constexpr std::size_t handshakeHeaderBytes = 4;
constexpr std::size_t maxRecordBytes = 16384;
// Bounds the buffer any client can make us hold; with the record bound, no count can overflow.
constexpr std::size_t maxHandshakeBodyBytes = 131397;
constexpr std::uint16_t serverNameExtensionType = 0;
constexpr std::uint8_t hostNameType = 0;
constexpr std::size_t maxHostNameBytes = 255;

std::size_t recordLength(ByteSpan data, std::size_t record) {
  return std::size_t{data[record + 3]} << 8 | data[record + 4];
}

std::size_t bodyLength(const std::array<std::uint8_t, handshakeHeaderBytes>& handshakeHeader) {
  return std::size_t{handshakeHeader[1]} << 16 | std::size_t{handshakeHeader[2]} << 8 |
         handshakeHeader[3];
}

// The handshake message as far as the records at the start of the data hold it.
struct Reassembly {
  enum class Kind { complete, incomplete, notTLS, malformed };

  Kind kind;
  ByteSpan body;               // complete: the ClientHello's body, in the data or the storage
  std::size_t totalBytes = 0;  // incomplete: the bytes needed from the start of the data

  static Reassembly complete(ByteSpan body) { return {Kind::complete, body}; }
  static Reassembly incomplete(std::size_t totalBytes) {
    return {Kind::incomplete, {}, totalBytes};
  }
  static Reassembly notTLS() { return {Kind::notTLS, {}}; }
  static Reassembly malformed() { return {Kind::malformed, {}}; }
  // A wrong byte in the first record header means the stream is something else; in a later one,
  // a TLS stream that breaks the rules.
  static Reassembly wrongHeader(std::size_t record) { return record == 0 ? notTLS() : malformed(); }
};

// Copies the handshake body of a message split over several records into storage, once.
// The records before the last one are whole and already checked.
ByteSpan gatherBody(ByteSpan data, std::size_t need, Bytes& storage) {
  const std::size_t bodyBytes = need - handshakeHeaderBytes;
  storage.reserve(bodyBytes);
  std::size_t headerToSkip = handshakeHeaderBytes;
  for (std::size_t record = 0; storage.size() < bodyBytes;) {
    const std::size_t length = recordLength(data, record);
    auto fragment = data.subspan(record + recordHeaderBytes,
                                 std::min(length, data.size() - record - recordHeaderBytes));
    const std::size_t skipped = std::min(headerToSkip, fragment.size());
    headerToSkip -= skipped;
    fragment = fragment.subspan(skipped);
    fragment = fragment.first(std::min(fragment.size(), bodyBytes - storage.size()));
    storage.insert(storage.end(), fragment.begin(), fragment.end());
    record += recordHeaderBytes + length;
  }
  return storage;
}

// Follows the records from where the progress stands, appending their fragments (as far as the
// data holds them) to the handshake message, until the message is whole or the data ends; the
// progress moves past each record read whole. The fragments are counted, not copied, until the
// message is known to span several records.
Reassembly reassemble(ByteSpan data, ClientHelloProgress& progress, Bytes& storage) {
  const std::size_t count = data.size();
  if (count < progress.nextRecord) {
    progress = {};
  }
  auto handshakeHeader = progress.handshakeHeader;
  std::size_t held = progress.heldBytes;  // handshake bytes appended so far
  std::optional<std::size_t> need;
  if (held >= handshakeHeaderBytes) {
    need = handshakeHeaderBytes + bodyLength(handshakeHeader);
  }
  const auto readWhole = [&](std::size_t recordEnd) {
    progress = {recordEnd, held, handshakeHeader};
    return recordEnd;
  };
  for (std::size_t record = progress.nextRecord;;) {
    const std::size_t headerPresent = std::min(recordHeaderBytes, count - record);
    if (headerPresent >= 1 && data[record] != handshakeContentType) {
      return Reassembly::wrongHeader(record);
    }
    if (headerPresent >= 2 && data[record + 1] != tlsMajorVersion) {
      return Reassembly::wrongHeader(record);
    }
    if (headerPresent < recordHeaderBytes) {
      const std::size_t missing = need ? *need - held : handshakeHeaderBytes - held;
      return Reassembly::incomplete(record + recordHeaderBytes + missing);
    }
    const std::size_t length = recordLength(data, record);
    if (length > maxRecordBytes) {
      return Reassembly::malformed();
    }
    const std::size_t fragmentStart = record + recordHeaderBytes;
    const std::size_t recordEnd = fragmentStart + length;
    // TLS servers skip empty handshake records, so a name behind them must be read too.
    if (length == 0) {
      record = readWhole(recordEnd);
      continue;
    }
    const std::size_t appended = std::min(recordEnd, count) - fragmentStart;
    if (held == 0 && appended >= handshakeHeaderBytes) {  // the usual case: one record holds it
      std::memcpy(handshakeHeader.data(), data.data() + fragmentStart, handshakeHeaderBytes);
    } else {
      for (std::size_t i = 0; held + i < handshakeHeaderBytes && i < appended; ++i) {
        handshakeHeader[held + i] = data[fragmentStart + i];
      }
    }
    held += appended;
    if (held > 0 && handshakeHeader[0] != clientHelloType) {
      return Reassembly::notTLS();
    }
    std::size_t missing;
    if (!need && held < handshakeHeaderBytes) {
      missing = handshakeHeaderBytes - held;
    } else {
      if (!need) {
        const std::size_t bodyBytes = bodyLength(handshakeHeader);
        if (bodyBytes > maxHandshakeBodyBytes) {
          return Reassembly::malformed();
        }
        need = handshakeHeaderBytes + bodyBytes;
      }
      if (held >= *need) {
        // Bytes beyond the message are ignored.
        if (appended == held) {  // the message lies in this one record
          return Reassembly::complete(
              data.subspan(fragmentStart + handshakeHeaderBytes, *need - handshakeHeaderBytes));
        }
        return Reassembly::complete(gatherBody(data, *need, storage));
      }
      missing = *need - held;
    }
    if (recordEnd > count) {
      // When the rest of the message lies beyond this record, it comes with a further header.
      const std::size_t missingOfRecord = recordEnd - count;
      return Reassembly::incomplete(
          missingOfRecord >= missing ? count + missing : count + missing + recordHeaderBytes);
    }
    record = readWhole(recordEnd);
  }
}

// The host name found (empty when there is none), or a field that breaks the ClientHello's
// layout. A host name is never empty.
struct HostNameReading {
  bool malformed = false;
  std::string_view hostName;
};

constexpr HostNameReading malformedReading{true, {}};

// Whether any of eight bytes lies outside 0x21 to 0x7E. A byte below 0x21 borrows into its top
// bit; a byte above 0x7E has its top bit set by adding 1 (or already has it). A carry out of a
// byte comes only from a byte that is outside itself, so it cannot hide one.
bool hasByteOutsidePrintable(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t topBits = 0x8080808080808080;
  const std::uint64_t below = (word - ones * 0x21) & ~word;
  const std::uint64_t above = (word + ones) | word;
  return ((below | above) & topBits) != 0;
}

std::uint64_t eightBytesAt(ByteSpan bytes, std::size_t offset) {
  std::uint64_t word;
  std::memcpy(&word, bytes.data() + offset, sizeof word);
  return word;
}

// Whether every byte is printable ASCII other than the space (0x21 to 0x7E), eight at a time.
bool isPrintableWithoutSpace(ByteSpan name) {
  if (name.size() < 8) {
    return std::all_of(name.begin(), name.end(),
                       [](std::uint8_t byte) { return byte >= 0x21 && byte <= 0x7E; });
  }
  for (std::size_t offset = 0; offset + 8 <= name.size(); offset += 8) {
    if (hasByteOutsidePrintable(eightBytesAt(name, offset))) {
      return false;
    }
  }
  // The last eight bytes, overlapping the ones already checked.
  return !hasByteOutsidePrintable(eightBytesAt(name, name.size() - 8));
}

// Walks a list of entries, each a type of typeWidth bytes and a field with a 2-byte length (the
// extensions, the server names), calling visit(type, field) on each in order. False when an
// entry does not fit in what remains or visit refuses one.
template <std::size_t typeWidth, class Visit>
bool walkEntries(ByteSpan entries, Visit visit) {
  for (ByteCursor cursor(entries); !cursor.atEnd();) {
    const auto [type, field] = cursor.takeEntry<typeWidth>();
    if (cursor.failed() || !visit(type, field)) {
      return false;
    }
  }
  return true;
}

HostNameReading readServerNameExtension(ByteSpan extensionData) {
  ByteCursor extension(extensionData);
  const auto list = extension.takeField<2>();
  if (extension.failed() || !extension.atEnd() || list.empty()) {
    return malformedReading;
  }
  std::string_view hostName;
  const bool fits = walkEntries<1>(list, [&](std::size_t nameType, ByteSpan name) {
    if (nameType != hostNameType) {
      return true;
    }
    if (!hostName.empty() || name.empty() || name.size() > maxHostNameBytes ||
        !isPrintableWithoutSpace(name)) {
      return false;
    }
    hostName = std::string_view(reinterpret_cast<const char*>(name.data()), name.size());
    return true;
  });
  if (!fits) {
    return malformedReading;
  }
  return {false, hostName};
}

// The ClientHello body as RFC 8446 section 4.1.2 lays it out.
HostNameReading readClientHelloBody(ByteSpan body) {
  ByteCursor hello(body);
  hello.take(34);  // legacy version and random
  const auto sessionID = hello.takeField<1>();
  const auto cipherSuites = hello.takeField<2>();
  const auto compressionMethods = hello.takeField<1>();
  if (hello.failed() || sessionID.size() > 32 || cipherSuites.size() < 2 ||
      cipherSuites.size() % 2 != 0 || compressionMethods.empty()) {
    return malformedReading;
  }
  if (hello.atEnd()) {
    return {};
  }
  const auto extensionsBlock = hello.takeField<2>();
  if (hello.failed() || !hello.atEnd()) {
    return malformedReading;
  }
  // The whole block is walked even after the name is found: a later broken extension still
  // makes the ClientHello malformed.
  HostNameReading found;
  bool seenServerName = false;
  const bool fits = walkEntries<2>(extensionsBlock, [&](std::size_t type, ByteSpan data) {
    if (type != serverNameExtensionType) {
      return true;
    }
    if (seenServerName) {
      return false;
    }
    seenServerName = true;
    found = readServerNameExtension(data);
    return !found.malformed;
  });
  if (!fits) {
    return malformedReading;
  }
  return found;
}

// The name is copied once, straight into the result.
ClientHelloParse serverNameParse(std::string_view hostName) {
  ClientHelloParse parse{ClientHelloParse::ServerName{}};
  std::get_if<ClientHelloParse::ServerName>(&parse.value)->name.assign(hostName);
  return parse;
}

ClientHelloParse parseOfBody(ByteSpan body) {
  const auto reading = readClientHelloBody(body);
  if (reading.malformed) {
    return ClientHelloParse::malformed();
  }
  if (reading.hostName.empty()) {
    return ClientHelloParse::noServerName();
  }
  return serverNameParse(reading.hostName);
}

}  // namespace

std::size_t ClientHelloProgress::leastStreamBytes() const {
  if (heldBytes < handshakeHeaderBytes) {
    return 0;
  }
  const std::size_t need = handshakeHeaderBytes + bodyLength(handshakeHeader);
  if (heldBytes >= need) {
    return 0;
  }
  const std::size_t missing = need - heldBytes;
  const std::size_t records = (missing + maxRecordBytes - 1) / maxRecordBytes;
  return nextRecord + missing + records * recordHeaderBytes;
}

ClientHelloParse serverName(std::span<const std::uint8_t> clientHello) {
  ClientHelloProgress fresh;
  return serverName(clientHello, fresh);
}

ClientHelloParse serverName(std::span<const std::uint8_t> clientHello,
                            ClientHelloProgress& progress) {
  Bytes storage;  // used only for a message split over several records
  const auto reassembly = reassemble(clientHello, progress, storage);
  switch (reassembly.kind) {
    case Reassembly::Kind::incomplete:
      return ClientHelloParse::needMoreBytes(reassembly.totalBytes);
    case Reassembly::Kind::notTLS:
      return ClientHelloParse::notTLS();
    case Reassembly::Kind::malformed:
      return ClientHelloParse::malformed();
    case Reassembly::Kind::complete:
      break;
  }
  return parseOfBody(reassembly.body);
}

ClientHelloParse serverNameOfHandshake(std::span<const std::uint8_t> handshake) {
  if (handshake.empty()) {
    return ClientHelloParse::needMoreBytes(handshakeHeaderBytes);
  }
  if (handshake[0] != clientHelloType) {
    return ClientHelloParse::notTLS();
  }
  if (handshake.size() < handshakeHeaderBytes) {
    return ClientHelloParse::needMoreBytes(handshakeHeaderBytes);
  }
  const std::size_t bodyBytes =
      std::size_t{handshake[1]} << 16 | std::size_t{handshake[2]} << 8 | handshake[3];
  if (bodyBytes > maxHandshakeBodyBytes) {
    return ClientHelloParse::malformed();
  }
  if (handshake.size() < handshakeHeaderBytes + bodyBytes) {
    return ClientHelloParse::needMoreBytes(handshakeHeaderBytes + bodyBytes);
  }
  // Bytes beyond the message are ignored.
  return parseOfBody(handshake.subspan(handshakeHeaderBytes, bodyBytes));
}

std::string ClientHelloParse::description() const {
  struct Describe {
    std::string operator()(const ServerName& found) const {
      return fmt::format("serverName({})", found.name);
    }
    std::string operator()(const NeedMoreBytes& need) const {
      return fmt::format("needMoreBytes({})", need.totalBytes);
    }
    std::string operator()(const NoServerName&) const { return "noServerName"; }
    std::string operator()(const NotTLS&) const { return "notTLS"; }
    std::string operator()(const Malformed&) const { return "malformed"; }
  };
  return std::visit(Describe{}, value);
}

ServerNamePeek::Step ServerNamePeek::nextStep(const ClientHelloParse& after,
                                              const ClientHelloProgress& progress) {
  if (const auto* found = std::get_if<ClientHelloParse::ServerName>(&after.value)) {
    return Step::serverName(found->name);
  }
  // Each look asks for more than the last one held, so looking ends within maxBytes.
  if (const auto* need = std::get_if<ClientHelloParse::NeedMoreBytes>(&after.value)) {
    const std::size_t totalBytes = std::max(need->totalBytes, progress.leastStreamBytes());
    if (totalBytes <= maxBytes) {
      return Step::peekMore(totalBytes);
    }
  }
  return Step::unreadable();
}

}  // namespace vantry
