#include "VantryCore/ClientHello.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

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

// The handshake message as far as the records at the start of the data hold it.
struct Reassembly {
  // The ClientHello's body, in the data itself or in the caller's storage.
  struct Complete {
    ByteSpan body;
  };
  // This many bytes from the start of the data are needed to go on.
  struct Incomplete {
    std::size_t totalBytes;
  };
  struct NotTLS {};
  struct Malformed {};

  using Value = std::variant<Complete, Incomplete, NotTLS, Malformed>;
  Value value;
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

// Follows the records from offset 0, appending their fragments (as far as the data holds them)
// to the handshake message, until the message is whole or the data ends. The fragments are
// counted, not copied, until the message is known to span several records.
Reassembly reassemble(ByteSpan data, Bytes& storage) {
  const std::size_t count = data.size();
  std::array<std::uint8_t, handshakeHeaderBytes> handshakeHeader{};
  std::size_t held = 0;  // handshake bytes appended so far
  std::optional<std::size_t> need;
  for (std::size_t record = 0;;) {
    const std::size_t headerPresent = std::min(recordHeaderBytes, count - record);
    const bool first = record == 0;
    if (headerPresent >= 1 && data[record] != handshakeContentType) {
      return {first ? Reassembly::Value(Reassembly::NotTLS{}) : Reassembly::Malformed{}};
    }
    if (headerPresent >= 2 && data[record + 1] != tlsMajorVersion) {
      return {first ? Reassembly::Value(Reassembly::NotTLS{}) : Reassembly::Malformed{}};
    }
    if (headerPresent < recordHeaderBytes) {
      const std::size_t missing = need ? *need - held : handshakeHeaderBytes - held;
      return {Reassembly::Incomplete{record + recordHeaderBytes + missing}};
    }
    const std::size_t length = recordLength(data, record);
    if (length == 0 || length > maxRecordBytes) {
      return {Reassembly::Malformed{}};
    }
    const std::size_t fragmentStart = record + recordHeaderBytes;
    const std::size_t recordEnd = fragmentStart + length;
    const std::size_t appended = std::min(recordEnd, count) - fragmentStart;
    for (std::size_t i = 0; held + i < handshakeHeaderBytes && i < appended; ++i) {
      handshakeHeader[held + i] = data[fragmentStart + i];
    }
    held += appended;
    if (held > 0 && handshakeHeader[0] != clientHelloType) {
      return {Reassembly::NotTLS{}};
    }
    std::size_t missing;
    if (!need && held < handshakeHeaderBytes) {
      missing = handshakeHeaderBytes - held;
    } else {
      if (!need) {
        const std::size_t bodyBytes = std::size_t{handshakeHeader[1]} << 16 |
                                      std::size_t{handshakeHeader[2]} << 8 | handshakeHeader[3];
        if (bodyBytes > maxHandshakeBodyBytes) {
          return {Reassembly::Malformed{}};
        }
        need = handshakeHeaderBytes + bodyBytes;
      }
      if (held >= *need) {
        // Bytes beyond the message are ignored.
        if (first) {
          return {Reassembly::Complete{
              data.subspan(fragmentStart + handshakeHeaderBytes, *need - handshakeHeaderBytes)}};
        }
        return {Reassembly::Complete{gatherBody(data, *need, storage)}};
      }
      missing = *need - held;
    }
    if (recordEnd > count) {
      // When the rest of the message lies beyond this record, it comes with a further header.
      const std::size_t missingOfRecord = recordEnd - count;
      return {Reassembly::Incomplete{missingOfRecord >= missing
                                         ? count + missing
                                         : count + missing + recordHeaderBytes}};
    }
    record = recordEnd;
  }
}

// Reads big-endian numbers and length-prefixed fields off the front of a byte slice.
class Cursor {
 public:
  explicit Cursor(ByteSpan bytes) : bytes_(bytes) {}

  bool atEnd() const { return bytes_.empty(); }

  // An unsigned big-endian number of 1 or 2 bytes; none when fewer remain.
  std::optional<std::size_t> readNumber(std::size_t width) {
    if (bytes_.size() < width) {
      return std::nullopt;
    }
    std::size_t number = 0;
    for (std::size_t i = 0; i < width; ++i) {
      number = number << 8 | bytes_[i];
    }
    bytes_ = bytes_.subspan(width);
    return number;
  }

  // The next count bytes; none when fewer remain.
  std::optional<ByteSpan> take(std::size_t count) {
    if (bytes_.size() < count) {
      return std::nullopt;
    }
    const auto taken = bytes_.first(count);
    bytes_ = bytes_.subspan(count);
    return taken;
  }

  // A field preceded by its length in lengthWidth bytes; none when either does not fit.
  std::optional<ByteSpan> takeField(std::size_t lengthWidth) {
    const auto length = readNumber(lengthWidth);
    if (!length) {
      return std::nullopt;
    }
    return take(*length);
  }

 private:
  ByteSpan bytes_;
};

// A host name found (or none), or a field that breaks the ClientHello's layout.
struct Malformed {};
using HostNameReading = std::variant<std::optional<std::string_view>, Malformed>;

bool isHostNameByte(std::uint8_t byte) { return byte >= 0x21 && byte <= 0x7E; }

HostNameReading readServerNameExtension(ByteSpan extensionData) {
  Cursor extension(extensionData);
  const auto list = extension.takeField(2);
  if (!list || !extension.atEnd() || list->empty()) {
    return Malformed{};
  }
  std::optional<std::string_view> hostName;
  for (Cursor entries(*list); !entries.atEnd();) {
    const auto nameType = entries.readNumber(1);
    const auto name = nameType ? entries.takeField(2) : std::nullopt;
    if (!name) {
      return Malformed{};
    }
    if (*nameType != hostNameType) {
      continue;
    }
    if (hostName || name->empty() || name->size() > maxHostNameBytes ||
        !std::all_of(name->begin(), name->end(), isHostNameByte)) {
      return Malformed{};
    }
    hostName = std::string_view(reinterpret_cast<const char*>(name->data()), name->size());
  }
  return hostName;
}

// The ClientHello body as RFC 8446 section 4.1.2 lays it out.
HostNameReading readClientHelloBody(ByteSpan body) {
  Cursor hello(body);
  if (!hello.take(34)) {  // legacy version and random
    return Malformed{};
  }
  const auto sessionID = hello.takeField(1);
  const auto cipherSuites = sessionID ? hello.takeField(2) : std::nullopt;
  const auto compressionMethods = cipherSuites ? hello.takeField(1) : std::nullopt;
  if (!compressionMethods || sessionID->size() > 32 || cipherSuites->size() < 2 ||
      cipherSuites->size() % 2 != 0 || compressionMethods->empty()) {
    return Malformed{};
  }
  if (hello.atEnd()) {
    return std::nullopt;
  }
  const auto extensionsBlock = hello.takeField(2);
  if (!extensionsBlock || !hello.atEnd()) {
    return Malformed{};
  }
  // The whole block is walked even after the name is found: a later broken extension still
  // makes the ClientHello malformed.
  std::optional<std::string_view> hostName;
  bool seenServerName = false;
  for (Cursor extensions(*extensionsBlock); !extensions.atEnd();) {
    const auto type = extensions.readNumber(2);
    const auto data = type ? extensions.takeField(2) : std::nullopt;
    if (!data) {
      return Malformed{};
    }
    if (*type != serverNameExtensionType) {
      continue;
    }
    if (seenServerName) {
      return Malformed{};
    }
    seenServerName = true;
    const auto reading = readServerNameExtension(*data);
    if (std::holds_alternative<Malformed>(reading)) {
      return Malformed{};
    }
    hostName = std::get<std::optional<std::string_view>>(reading);
  }
  return hostName;
}

}  // namespace

ClientHelloParse serverName(std::span<const std::uint8_t> clientHello) {
  Bytes storage;  // used only for a message split over several records
  const auto reassembly = reassemble(clientHello, storage);
  if (const auto* incomplete = std::get_if<Reassembly::Incomplete>(&reassembly.value)) {
    return ClientHelloParse::needMoreBytes(incomplete->totalBytes);
  }
  if (std::holds_alternative<Reassembly::NotTLS>(reassembly.value)) {
    return ClientHelloParse::notTLS();
  }
  if (std::holds_alternative<Reassembly::Malformed>(reassembly.value)) {
    return ClientHelloParse::malformed();
  }
  const auto reading = readClientHelloBody(std::get<Reassembly::Complete>(reassembly.value).body);
  if (std::holds_alternative<Malformed>(reading)) {
    return ClientHelloParse::malformed();
  }
  const auto& hostName = std::get<std::optional<std::string_view>>(reading);
  return hostName ? ClientHelloParse::serverName(std::string(*hostName))
                  : ClientHelloParse::noServerName();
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
                                              bool hasAskedForMore) {
  if (const auto* found = std::get_if<ClientHelloParse::ServerName>(&after.value)) {
    return Step::serverName(found->name);
  }
  if (const auto* need = std::get_if<ClientHelloParse::NeedMoreBytes>(&after.value)) {
    if (!hasAskedForMore && need->totalBytes <= maxBytes) {
      return Step::peekMore(need->totalBytes);
    }
  }
  return Step::unreadable();
}

}  // namespace vantry
