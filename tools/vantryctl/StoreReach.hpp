#pragma once

#include <filesystem>

#include "tools/vantryctl/DoctorCheck.hpp"

namespace vantry {

// Whether the store directory and its file are out of the users' reach: owned by root and
// writable by nobody else. A store a user can edit opens a locked computer.
Check storeReachCheck(const std::filesystem::path& storeDirectory);

}  // namespace vantry
