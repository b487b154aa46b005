/*
 * Decides from the application's settings text whether a phone is paired, and turns that answer
 * into a doctor check. Nothing here opens a file: the path function says where the text belongs,
 * the caller passes the text to the reader, and the resulting yes or no goes to the check.
 */
#include "tools/vantryctl/PairedPhone.hpp"

#include <optional>
#include <string>

#include "VantryCore/Base64URL.hpp"
#include "VantryCore/ChangeSignature.hpp"
#include "VantryStore/StoredPhoneKey.hpp"
#include "tools/vantryctl/ReaderText.hpp"

namespace vantry {

bool holdsPhoneKey(std::string_view settings) {
  const std::string phoneKeyLine = std::string(StoredPhoneKey::phoneKeyKey) + "=";
  bool inGeneral = false;
  std::optional<bool> holds;
  forEachLine(settings, [&](std::string_view line) {
    if (line.starts_with('[')) {
      inGeneral = line == "[General]";
    } else if (inGeneral && !holds && line.starts_with(phoneKeyLine)) {
      const auto key = Base64URL::decode(line.substr(phoneKeyLine.size()));
      // The first key line in [General] settles the answer, even when it does not decode to a
      // public key; later ones are skipped because holds is set by then.
      holds = key && ChangeSignature::isPublicKey(*key);
    }
  });
  return holds.value_or(false);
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
