#include "Platform/ContentFilter/ConfigurationFileFormat.hpp"

#include <fmt/format.h>

namespace vantry {
namespace {

constexpr const char* versionKey = "FilterConfigurationVersion";
constexpr const char* descriptionKey = "localizedDescription";
constexpr const char* enabledKey = "isEnabled";
constexpr const char* providerKey = "providerConfiguration";
constexpr const char* socketsKey = "filterSockets";
constexpr const char* packetsKey = "filterPackets";
constexpr const char* bundleKey = "filterDataProviderBundleIdentifier";
constexpr const char* vendorKey = "vendorConfiguration";

FilterError unreadable(std::string_view key, std::string_view fault) {
  return FilterError{
      fmt::format("The filter configuration is unreadable: \"{}\" {}.", key, fault)};
}

// The value under `key` when it has type T; `missing` says whether it may be absent.
template <class T>
std::variant<const T*, FilterError> member(const PropertyList::Dictionary& dictionary,
                                           const char* key, const char* expected, bool optional) {
  const auto found = dictionary.find(key);
  if (found == dictionary.end()) {
    if (optional) {
      return static_cast<const T*>(nullptr);
    }
    return unreadable(key, "is missing");
  }
  if (const T* value = found->second.get<T>()) {
    return value;
  }
  return unreadable(key, fmt::format("is a {}, not a {}", found->second.typeName(), expected));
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
    return FilterError{fmt::format(
        "The filter configuration is unreadable: it is a {}, not a dictionary.", stored.typeName())};
  }
#define VANTRY_MEMBER(name, Type, key, expected, optional)                                \
  const Type* name = nullptr;                                                             \
  {                                                                                       \
    auto found = member<Type>(from, key, expected, optional);                             \
    if (auto* error = std::get_if<FilterError>(&found)) {                                 \
      return *error;                                                                      \
    }                                                                                     \
    name = std::get<const Type*>(found);                                                  \
  }
  const auto& from = *top;
  VANTRY_MEMBER(storedVersion, std::int64_t, versionKey, "integer", false)
  if (*storedVersion != version) {
    return unreadable(versionKey, fmt::format("is {}, a version this program does not read",
                                              *storedVersion));
  }
  VANTRY_MEMBER(description, std::string, descriptionKey, "string", false)
  VANTRY_MEMBER(enabled, bool, enabledKey, "boolean", false)
  VANTRY_MEMBER(provider, PropertyList::Dictionary, providerKey, "dictionary", true)
  StoredFilterConfiguration configuration{std::nullopt, *description, *enabled};
  if (provider) {
    const auto& from = *provider;
    VANTRY_MEMBER(sockets, bool, socketsKey, "boolean", false)
    VANTRY_MEMBER(packets, bool, packetsKey, "boolean", false)
    VANTRY_MEMBER(bundle, std::string, bundleKey, "string", false)
    VANTRY_MEMBER(vendor, PropertyList::Dictionary, vendorKey, "dictionary", true)
    configuration.providerConfiguration = FilterProviderConfiguration{
        *sockets, *packets, *bundle,
        vendor ? std::optional<VendorDictionary>(*vendor) : std::nullopt};
  }
#undef VANTRY_MEMBER
  return configuration;
}

}  // namespace vantry
