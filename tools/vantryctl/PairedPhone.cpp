#include "tools/vantryctl/PairedPhone.hpp"

#include <algorithm>

#include <string>

#include "VantryCore/Base64URL.hpp"
#include "VantryCore/ChangeSignature.hpp"

namespace vantry {

namespace {
constexpr std::string_view phoneKeyLine = "vantry.phoneKey=";
}  // namespace

bool holdsPhoneKey(std::string_view settings) {
  bool inGeneral = false;
  while (!settings.empty()) {
    const auto end = std::min(settings.find('\n'), settings.size());
    auto line = settings.substr(0, end);
    settings.remove_prefix(std::min(end + 1, settings.size()));
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (line.starts_with('[')) {
      inGeneral = line == "[General]";
    } else if (inGeneral && line.starts_with(phoneKeyLine)) {
      const auto key = Base64URL::decode(line.substr(phoneKeyLine.size()));
      return key && ChangeSignature::isPublicKey(*key);
    }
  }
  return false;
}

// Where QSettings keeps the settings of organisation domain korvane.com, application Vantrykey.
std::filesystem::path applicationSettingsFile(const std::filesystem::path& configHome) {
  return configHome / "korvane.com" / "Vantrykey.conf";
}

Check pairedPhoneCheck(bool paired) {
  if (paired) {
    return {"phone", CheckLevel::ok, "a phone is paired", ""};
  }
  return {"phone", CheckLevel::warn, "no phone paired: nothing can lock this computer",
          "pair a phone from Vantrykey's panel"};
}

}  // namespace vantry
