// The filter configuration file can be written by any process of the user, so its reader meets
// arbitrary text. Reading must never crash, whatever it accepts must decode or be refused with an
// error, and what it accepts must write back to text that reads and writes again unchanged.
#include <cstdlib>
#include <string_view>

#include "Platform/ContentFilter/ConfigurationFileFormat.hpp"
#include "Platform/ContentFilter/PropertyListXml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantry;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = PropertyListXml::read(text);
  const auto* value = std::get_if<PropertyList>(&read);
  if (!value) {
    return 0;
  }
  (void)ConfigurationFileFormat::decode(*value);
  const auto written = PropertyListXml::write(*value);
  const auto* once = std::get_if<std::string>(&written);
  if (!once) {
    return 0;  // a value the format cannot hold, refused with an error
  }
  const auto reread = PropertyListXml::read(*once);
  const auto* again = std::get_if<PropertyList>(&reread);
  if (!again) {
    std::abort();
  }
  const auto rewritten = PropertyListXml::write(*again);
  const auto* twice = std::get_if<std::string>(&rewritten);
  if (!twice || *twice != *once) {
    std::abort();
  }
  return 0;
}
