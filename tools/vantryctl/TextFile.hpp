#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vantry {

// The whole text of a small file the doctor reads (a preference, policy or kernel table);
// nothing when it cannot be read or is larger than any such file should be.
std::optional<std::string> readTextFile(const std::filesystem::path& path);

}  // namespace vantry
