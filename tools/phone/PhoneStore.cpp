/*
 * Keeps the simulated phone's pairing and NFC tag as two files in one folder. Both are saved
 * through writeFile, which fills a temporary file and renames it into place, and both are loaded
 * through readFile, after which the content is checked before it is returned. A missing file and a
 * malformed one give the caller the same empty result.
 */
#include "tools/phone/PhoneStore.hpp"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "VantryCore/Base64URL.hpp"

namespace vantry {
namespace {

std::optional<Bytes> readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return std::nullopt;
  }
  // An empty file gives empty bytes, not nullopt; rejecting them is left to whoever parses them.
  return Bytes(std::istreambuf_iterator<char>(file), {});
}

bool writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  // Placed beside the target, as pairing.json.new for pairing.json, so the rename stays within one
  // folder and replaces the old file in a single step.
  const auto temporary = std::filesystem::path(path).concat(".new");
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    // Also catches a folder that could not be made or a file that did not open, since the stream
    // is then already in a failed state. The old file is untouched at this point.
    if (!file.flush()) {
      return false;
    }
  }
  // Narrowed before the rename, so the file has its final mode when it appears under its real
  // name.
  std::filesystem::permissions(
      temporary, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, error);
  std::filesystem::rename(temporary, path, error);
  return !error;
}

}  // namespace

std::optional<Pairing> PhoneStore::pairing() const {
  const auto bytes = readFile(directory_ / "pairing.json");
  return bytes ? Pairing::fromEncoded(*bytes) : std::nullopt;
}

bool PhoneStore::savePairing(const Pairing& pairing) const {
  return writeFile(directory_ / "pairing.json", pairing.encoded());
}

bool PhoneStore::forgetPairing() const {
  std::error_code error;
  std::filesystem::remove(directory_ / "pairing.json", error);
  std::filesystem::remove(directory_ / "tag.json", error);
  return !error;
}

std::optional<std::vector<NDEFRecord>> PhoneStore::tag() const {
  const auto bytes = readFile(directory_ / "tag.json");
  if (!bytes) {
    return std::nullopt;
  }
  // With exceptions off, bad JSON gives a discarded value, which the object check below turns
  // away.
  const auto document = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (!document.is_object() || !document.contains("records") || !document["records"].is_array()) {
    return std::nullopt;
  }
  std::vector<NDEFRecord> records;
  for (const auto& entry : document["records"]) {
    // The object test must come first, because value() throws on anything else. A missing key
    // becomes null and fails its type check, and one bad record rejects the whole tag.
    if (!entry.is_object() ||
        !entry.value("typeNameFormat", nlohmann::json()).is_number_unsigned() ||
        !entry.value("type", nlohmann::json()).is_string() ||
        !entry.value("payload", nlohmann::json()).is_string()) {
      return std::nullopt;
    }
    const auto format = entry["typeNameFormat"].get<std::uint64_t>();
    auto type = Base64URL::decode(entry["type"].get<std::string>());
    auto payload = Base64URL::decode(entry["payload"].get<std::string>());
    // NDEF gives this field three bits, so 7 is the largest value. Checking before the cast
    // matters: 256 would otherwise become 0.
    if (format > 7 || !type || !payload) {
      return std::nullopt;
    }
    records.push_back({static_cast<std::uint8_t>(format), std::move(*type), std::move(*payload)});
  }
  return records;
}

bool PhoneStore::writeTag(const std::vector<NDEFRecord>& records) const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& record : records) {
    list.push_back({{"typeNameFormat", record.typeNameFormat},
                    {"type", Base64URL::encode(record.type)},
                    {"payload", Base64URL::encode(record.payload)}});
  }
  const std::string text = nlohmann::json{{"records", list}}.dump();
  return writeFile(directory_ / "tag.json",
                   std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace vantry
