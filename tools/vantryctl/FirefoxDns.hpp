#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "tools/vantryctl/DoctorCheck.hpp"

namespace vantry {

// The last network.trr.mode a prefs.js or user.js sets; nothing where it sets none.
std::optional<int> firefoxTrrMode(std::string_view preferences);

// The profile folders of the Firefox under `home`: those profiles.ini names and those in
// ~/.mozilla/firefox that hold preferences, each once, in name order.
std::vector<std::filesystem::path> firefoxProfiles(const std::filesystem::path& home);

// One check per profile: whether Firefox resolves names over HTTPS there. user.js wins over
// prefs.js, as Firefox reads it last at start.
std::vector<Check> firefoxDnsChecks(const std::filesystem::path& home);

}  // namespace vantry
