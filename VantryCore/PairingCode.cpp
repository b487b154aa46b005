#include "VantryCore/PairingCode.hpp"

#include <unicode/utf8.h>
#include <uriparser/Uri.h>

#include <array>
#include <memory>

#include "VantryCore/Base64URL.hpp"

namespace vantry {
namespace {

constexpr std::string_view prefix = "vantry://pair?";
constexpr std::string_view formatVersion = "1";

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void appendPercentEncoded(std::string& out, std::string_view value) {
  constexpr std::string_view hex = "0123456789ABCDEF";
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (isUnreserved(byte)) {
      out += c;
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0x0F];
    }
  }
}

// A range that uriparser leaves unset (no query at all) differs from an empty one ("pair?").
std::optional<std::string_view> text(const UriTextRangeA& range) {
  if (range.first == nullptr) {
    return std::nullopt;
  }
  return std::string_view(range.first, static_cast<std::size_t>(range.afterLast - range.first));
}

bool isUTF8(std::string_view value) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data());
  const auto length = static_cast<std::int32_t>(value.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      return false;
    }
  }
  return true;
}

struct UriDeleter {
  void operator()(UriUriA* uri) const { uriFreeUriMembersA(uri); }
};
struct QueryListDeleter {
  void operator()(UriQueryListA* list) const { uriFreeQueryListA(list); }
};

// The four parameters a code is made of, in the order the writer puts them.
enum Parameter { version, mac, secret, name, parameterCount };
constexpr std::array<std::string_view, parameterCount> parameterNames{"v", "mac", "secret", "name"};

std::optional<Parameter> parameterNamed(std::string_view key) {
  for (int i = 0; i < parameterCount; ++i) {
    if (parameterNames[i] == key) {
      return static_cast<Parameter>(i);
    }
  }
  return std::nullopt;
}

// Each known parameter's percent-decoded value; nothing if one is given twice or without "=".
std::optional<std::array<std::optional<std::string>, parameterCount>> takeParameters(
    std::string_view query) {
  UriQueryListA* first = nullptr;
  int count = 0;
  // "+" stays "+" and line breaks stay as written: the writer encodes both.
  if (uriDissectQueryMallocExA(&first, &count, query.data(), query.data() + query.size(), URI_FALSE,
                               URI_BR_DONT_TOUCH) != URI_SUCCESS) {
    return std::nullopt;
  }
  const std::unique_ptr<UriQueryListA, QueryListDeleter> items(first);
  std::array<std::optional<std::string>, parameterCount> taken;
  for (const UriQueryListA* item = items.get(); item != nullptr; item = item->next) {
    const auto parameter = parameterNamed(item->key != nullptr ? item->key : "");
    if (!parameter) {
      continue;
    }
    if (taken[*parameter] || item->value == nullptr) {
      return std::nullopt;
    }
    taken[*parameter] = std::string(item->value);
  }
  return taken;
}

}  // namespace

std::string PairingCode::string() const {
  const std::array<std::string, parameterCount> values{
      std::string(formatVersion), mac_.lowercased(), Base64URL::encode(secret_.bytes()), macName_};
  std::string out(prefix);
  for (int i = 0; i < parameterCount; ++i) {
    if (i > 0) {
      out += '&';
    }
    out += parameterNames[i];
    out += '=';
    appendPercentEncoded(out, values[i]);
  }
  return out;
}

std::optional<PairingCode> PairingCode::fromString(std::string_view input) {
  UriUriA parsed;
  const char* errorAt = nullptr;
  if (uriParseSingleUriExA(&parsed, input.data(), input.data() + input.size(), &errorAt) !=
      URI_SUCCESS) {
    return std::nullopt;
  }
  const std::unique_ptr<UriUriA, UriDeleter> uri(&parsed);

  // The authority is exactly "pair": no user information and no port.
  if (text(uri->scheme) != "vantry" || text(uri->hostText) != "pair" ||
      text(uri->userInfo).has_value() || text(uri->portText).has_value()) {
    return std::nullopt;
  }
  if (uri->pathHead != nullptr || uri->absolutePath) {
    return std::nullopt;
  }
  const auto query = text(uri->query);
  // uriparser ends decoded values at a NUL byte, so "%00" would cut a value short unseen.
  if (!query || query->find("%00") != std::string_view::npos) {
    return std::nullopt;
  }
  const auto taken = takeParameters(*query);
  if (!taken) {
    return std::nullopt;
  }
  const auto& [versionValue, macValue, secretValue, nameValue] = *taken;
  if (versionValue != formatVersion || !macValue || !secretValue || !nameValue) {
    return std::nullopt;
  }
  const auto macID = MacID::fromLowercased(*macValue);
  const auto secretBytes = Base64URL::decode(*secretValue);
  if (!macID || !secretBytes) {
    return std::nullopt;
  }
  const auto pairingSecret = PairingSecret::make(*secretBytes);
  // The name is text the phone shows: bytes that are not UTF-8 are no name.
  if (!pairingSecret || nameValue->empty() || !isUTF8(*nameValue)) {
    return std::nullopt;
  }
  return PairingCode(*macID, *pairingSecret, *nameValue);
}

}  // namespace vantry
