#pragma once

#include <sys/types.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>

namespace vantry {

// Why the store's directory or one of its files cannot be trusted by a service run as `owner`:
// it is not that user's, or a group or others may write it, so another user may have written
// what it holds. None when all are sound; paths that do not exist yet pass (the service makes
// them, its own and owner-only).
std::optional<std::string> storeDistrust(const std::filesystem::path& directory,
                                         std::initializer_list<std::filesystem::path> files,
                                         uid_t owner);

}  // namespace vantry
