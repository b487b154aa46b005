#pragma once

#include <filesystem>
#include <string_view>

#include "tools/vantryctl/DoctorCheck.hpp"

namespace vantry {

// Whether the application's settings text (QSettings' INI form) holds the paired phone's key:
// "vantry.phoneKey" in [General], a public key in base64url.
bool holdsPhoneKey(std::string_view settings);

// The application's settings file under `configHome` ($XDG_CONFIG_HOME, else ~/.config).
std::filesystem::path applicationSettingsFile(const std::filesystem::path& configHome);

Check pairedPhoneCheck(bool paired);

}  // namespace vantry
