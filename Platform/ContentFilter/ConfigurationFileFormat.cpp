/*
 * Translates a filter configuration to and from the property list it is stored as. Encoding writes
 * the format version beside the values and leaves out the optional parts that are not set.
 * Decoding checks the version before anything else, then reads the typed members through a small
 * reader that remembers its first fault, and does the same for the nested provider dictionary.
 * Either a complete configuration or one error comes back, never a partial result.
 */
#include "Platform/ContentFilter/ConfigurationFileFormat.hpp"

#include <fmt/format.h>

#include <optional>

namespace vantry {
namespace {

// These names are part of the stored format, shared by encode and decode. Changing a required one
// makes existing files unreadable; changing an optional one makes its value silently read as not
// set.
constexpr const char* versionKey = "FilterConfigurationVersion";
constexpr const char* descriptionKey = "localizedDescription";
constexpr const char* enabledKey = "isEnabled";
constexpr const char* providerKey = "providerConfiguration";
constexpr const char* socketsKey = "filterSockets";
constexpr const char* packetsKey = "filterPackets";
constexpr const char* bundleKey = "filterDataProviderBundleIdentifier";
constexpr const char* vendorKey = "vendorConfiguration";

// For example, "isEnabled" with "is missing" gives: The filter configuration is unreadable:
// "isEnabled" is missing.
FilterError unreadable(std::string_view key, std::string_view fault) {
  return FilterError{fmt::format("The filter configuration is unreadable: \"{}\" {}.", key, fault)};
}

// Reads typed members of one dictionary and keeps the first fault it meets. After a fault every
// read gives nothing, so a caller checks fault() before it uses what it read.
class MemberReader {
 public:
  explicit MemberReader(const PropertyList::Dictionary& dictionary) : dictionary_(dictionary) {}

  // The value under `key`; a fault when it is missing or not a T.
  template <class T>
  const T* required(const char* key) {
    return read<T>(key, false);
  }

  // The value under `key`, or nothing when it is missing; a fault when it is not a T.
  template <class T>
  const T* optional(const char* key) {
    return read<T>(key, true);
  }

  const std::optional<FilterError>& fault() const { return fault_; }

 private:
  template <class T>
  const T* read(const char* key, bool mayBeMissing) {
    // Keeps the first fault from being overwritten, so a caller can make several reads in a row
    // and check once.
    if (fault_) {
      return nullptr;
    }
    const auto found = dictionary_.find(key);
    if (found == dictionary_.end()) {
      if (!mayBeMissing) {
        fault_ = unreadable(key, "is missing");
      }
      return nullptr;
    }
    if (const T* value = found->second.get<T>()) {
      return value;
    }
    // The expected type's name comes from wrapping a default T in a property list, so the found
    // and the expected type are worded by the same functions.
    fault_ = unreadable(
        key, fmt::format("is {}, not {}", PropertyList::typePhrase(found->second.typeName()),
                         PropertyList::typePhrase(PropertyList(T{}).typeName())));
    return nullptr;
  }

  // Not owned: the dictionary must outlive this reader, and the pointers handed out are the ones
  // its values give.
  const PropertyList::Dictionary& dictionary_;
  std::optional<FilterError> fault_;
};

std::variant<FilterProviderConfiguration, FilterError> decodeProvider(
    const PropertyList::Dictionary& provider) {
  MemberReader read(provider);
  const auto* sockets = read.required<bool>(socketsKey);
  const auto* packets = read.required<bool>(packetsKey);
  const auto* bundle = read.required<std::string>(bundleKey);
  const auto* vendor = read.optional<PropertyList::Dictionary>(vendorKey);
  // Must come before the pointers below are followed, since any of them may be null after a fault.
  // A missing vendor dictionary is no fault, so that pointer is tested separately.
  if (read.fault()) {
    return *read.fault();
  }
  return FilterProviderConfiguration{
      *sockets, *packets, *bundle,
      vendor ? std::optional<VendorDictionary>(*vendor) : std::nullopt};
}

}  // namespace

PropertyList ConfigurationFileFormat::encode(const StoredFilterConfiguration& configuration) {
  PropertyList::Dictionary stored{
      {versionKey, PropertyList(version)},
      {descriptionKey, PropertyList(configuration.localizedDescription)},
      {enabledKey, PropertyList(configuration.isEnabled)},
  };
  if (const auto& provider = configuration.providerConfiguration) {
    PropertyList::Dictionary encoded{
        {socketsKey, PropertyList(provider->filterSockets)},
        {packetsKey, PropertyList(provider->filterPackets)},
        {bundleKey, PropertyList(provider->filterDataProviderBundleIdentifier)},
    };
    // Tests presence, not content: an empty vendor dictionary is stored as an empty one and reads
    // back as such, while an unset one leaves no key.
    if (provider->vendorConfiguration) {
      encoded.emplace(vendorKey, PropertyList(*provider->vendorConfiguration));
    }
    stored.emplace(providerKey, PropertyList(std::move(encoded)));
  }
  return PropertyList(std::move(stored));
}

std::variant<StoredFilterConfiguration, FilterError> ConfigurationFileFormat::decode(
    const PropertyList& stored) {
  const auto* top = stored.get<PropertyList::Dictionary>();
  if (!top) {
    return FilterError{
        fmt::format("The filter configuration is unreadable: it is {}, not a dictionary.",
                    PropertyList::typePhrase(stored.typeName()))};
  }
  MemberReader read(*top);
  const auto* storedVersion = read.required<std::int64_t>(versionKey);
  if (read.fault()) {
    return *read.fault();
  }
  // Checked before the other members are read, so a file with version 2 and no "isEnabled" is
  // reported for its version, not for the missing key.
  if (*storedVersion != version) {
    return unreadable(versionKey,
                      fmt::format("is {}, a version this program does not read", *storedVersion));
  }
  const auto* description = read.required<std::string>(descriptionKey);
  const auto* enabled = read.required<bool>(enabledKey);
  const auto* provider = read.optional<PropertyList::Dictionary>(providerKey);
  if (read.fault()) {
    return *read.fault();
  }
  StoredFilterConfiguration configuration{std::nullopt, *description, *enabled};
  // Without the key the provider configuration stays unset, which is how encode stores a filter
  // that has none. Keys this function does not ask for are ignored.
  if (provider) {
    auto decoded = decodeProvider(*provider);
    if (auto* error = std::get_if<FilterError>(&decoded)) {
      return *error;
    }
    configuration.providerConfiguration = std::get<FilterProviderConfiguration>(std::move(decoded));
  }
  return configuration;
}

}  // namespace vantry
