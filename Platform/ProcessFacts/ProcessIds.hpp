#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace vantry {

// The process a folder of a proc root stands for: its name is a positive decimal pid.
std::optional<std::int32_t> processIdNamed(std::string_view name);

// The processes a proc root (/proc, or a prepared tree) lists at this moment. Processes come and
// go while it is read; one that is gone by the time it is looked at is the reader's to pass over.
std::vector<std::int32_t> processIds(const std::filesystem::path& procRoot);

}  // namespace vantry
