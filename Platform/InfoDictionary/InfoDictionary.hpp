#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "VantryCore/PropertyList.hpp"

namespace vantry {

// The application's information dictionary: its deployment settings, such as the telemetry
// keys, in an XML property list named Info.plist that is installed with the program as
// <prefix>/share/vantrykey/Info.plist.

// Where the dictionary is looked for, in this order: beside the program, at
// <directory of executable>/../share/vantrykey/Info.plist, so that an installation under any
// prefix, or a build tree, finds its own; then at <directory>/vantrykey/Info.plist for each
// absolute directory listed in xdgDataDirs, colon-separated as XDG_DATA_DIRS
// ("/usr/local/share:/usr/share" when empty). An empty executable path skips the first place.
std::vector<std::filesystem::path> infoDictionaryLocations(const std::filesystem::path& executable,
                                                           std::string_view xdgDataDirs);

// The dictionary found at the first of the locations above (for the running program and the
// environment's XDG_DATA_DIRS) where a file exists. Nothing when there is none, or when that
// file is not an XML property list whose root is a dictionary: the first file found is the
// installation's own, so a broken one is never passed over for another.
[[nodiscard]] std::optional<PropertyList::Dictionary> loadInfoDictionary();

// The dictionary in one file; nothing when the file cannot be read, is not an XML property list,
// is larger than a property list may be, or its root is not a dictionary.
[[nodiscard]] std::optional<PropertyList::Dictionary> loadInfoDictionary(
    const std::filesystem::path& file);

}  // namespace vantry
