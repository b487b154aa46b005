/*
 * Checks the conversion between a stored filter configuration and its property list form, without
 * touching a file. One test encodes configurations and decodes them again. The other encodes a
 * good configuration, spoils the dictionary in one way per row, and expects decoding to fail with
 * an error that names the first key at fault.
 */
#include "Platform/ContentFilter/ConfigurationFileFormat.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace vantry {
namespace {

// The starting point of the fault rows. It has a provider and a vendor dictionary, so that the
// nested keys exist and can be spoiled.
const StoredFilterConfiguration withVendor{
    FilterProviderConfiguration{true, false, "com.korvane.vantrykey.filter",
                                VendorDictionary{{"vantry.state", PropertyList("record")}}},
    "Vantrykey", true};

PropertyList::Dictionary encoded(const StoredFilterConfiguration& configuration) {
  // Gives a copy of the top dictionary that the caller may change. The pointer is dereferenced
  // unchecked, so this relies on encode giving a dictionary.
  return *ConfigurationFileFormat::encode(configuration).get<PropertyList::Dictionary>();
}

void changeProvider(PropertyList::Dictionary& top,
                    const std::function<void(PropertyList::Dictionary&)>& change) {
  // The nested dictionary is copied out, changed and put back in place of the old one, so the
  // change reaches the top dictionary only through the last line.
  auto provider = *top.at("providerConfiguration").get<PropertyList::Dictionary>();
  change(provider);
  top.insert_or_assign("providerConfiguration", std::move(provider));
}

TEST(ConfigurationFileFormat, DecodesWhatItEncodes) {
  const StoredFilterConfiguration withoutVendor{
      FilterProviderConfiguration{false, true, "b", std::nullopt}, "", false};
  // The three cover no provider at all, a provider with a vendor dictionary, and a provider
  // without one beside an empty description. An absent part must come back absent and an empty
  // text must come back empty.
  for (const auto& configuration : {StoredFilterConfiguration{}, withVendor, withoutVendor}) {
    const auto decoded =
        ConfigurationFileFormat::decode(ConfigurationFileFormat::encode(configuration));
    ASSERT_TRUE(std::holds_alternative<StoredFilterConfiguration>(decoded));
    EXPECT_EQ(std::get<StoredFilterConfiguration>(decoded), configuration);
  }
}

TEST(ConfigurationFileFormat, NamesTheFirstFaultyKey) {
  const struct {
    const char* name;
    std::function<void(PropertyList::Dictionary&)> spoil;
    const char* message;
  } rows[] = {
      {"no version", [](auto& top) { top.erase("FilterConfigurationVersion"); },
       "\"FilterConfigurationVersion\" is missing"},
      {"a later version",
       [](auto& top) { top.insert_or_assign("FilterConfigurationVersion", std::int64_t{2}); },
       "\"FilterConfigurationVersion\" is 2, a version this program does not read"},
      // The version is judged before anything it might change the meaning of.
      {"a later version and no description",
       [](auto& top) {
         top.insert_or_assign("FilterConfigurationVersion", std::int64_t{2});
         top.erase("localizedDescription");
       },
       "\"FilterConfigurationVersion\" is 2"},
      {"the flag as text", [](auto& top) { top.insert_or_assign("isEnabled", "yes"); },
       "\"isEnabled\" is a string, not a boolean"},
      {"two faults",
       [](auto& top) {
         // The description has the wrong type and the flag is missing. The expected message names
         // the description, which fixes the order in which keys are judged.
         top.insert_or_assign("localizedDescription", std::int64_t{1});
         top.erase("isEnabled");
       },
       "\"localizedDescription\" is an integer, not a string"},
      {"the provider as a list",
       [](auto& top) { top.insert_or_assign("providerConfiguration", PropertyList::Array{}); },
       "\"providerConfiguration\" is an array, not a dictionary"},
      {"a provider without its bundle",
       [](auto& top) {
         changeProvider(
             top, [](auto& provider) { provider.erase("filterDataProviderBundleIdentifier"); });
       },
       "\"filterDataProviderBundleIdentifier\" is missing"},
      {"a vendor dictionary as data",
       [](auto& top) {
         changeProvider(top, [](auto& provider) {
           provider.insert_or_assign("vendorConfiguration", Bytes{1});
         });
       },
       "\"vendorConfiguration\" is data, not a dictionary"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row spoils a fresh encoding, so no fault carries over into the next row.
    auto top = encoded(withVendor);
    row.spoil(top);
    const auto decoded = ConfigurationFileFormat::decode(PropertyList(std::move(top)));
    ASSERT_TRUE(std::holds_alternative<FilterError>(decoded));
    // The expected text need only occur within the message, so a row can give just the part that
    // matters, such as the key and "is 2".
    EXPECT_NE(std::get<FilterError>(decoded).localizedDescription.find(row.message),
              std::string::npos)
        << std::get<FilterError>(decoded).localizedDescription;
  }
  // With no dictionary there is no key to name, so the whole message is compared here.
  const auto notADictionary = ConfigurationFileFormat::decode(PropertyList("text"));
  ASSERT_TRUE(std::holds_alternative<FilterError>(notADictionary));
  EXPECT_EQ(std::get<FilterError>(notADictionary).localizedDescription,
            "The filter configuration is unreadable: it is a string, not a dictionary.");
}

}  // namespace
}  // namespace vantry
