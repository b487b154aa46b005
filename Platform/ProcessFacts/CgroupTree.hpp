#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Posix/UniqueFd.hpp"

namespace vantry {

// The mount point of the unified (version 2) cgroup hierarchy in a mount table (the text of
// /proc/self/mounts): /sys/fs/cgroup on most machines, /sys/fs/cgroup/unified on a hybrid layout.
std::optional<std::string> unifiedCgroupMount(std::string_view mounts);

// The unified cgroup hierarchy, whose cgroups the kernel names by a 64-bit id (the inode of the
// cgroup's folder), as socket diagnostics do for the cgroup of a socket's process.
class CgroupTree {
 public:
  // This machine's hierarchy, opened once; nothing where it has none.
  static const CgroupTree* system();

  explicit CgroupTree(const std::string& mountPoint);

  // The processes directly in the cgroup with this id, opened by the id without walking the
  // tree (which needs CAP_DAC_READ_SEARCH); nothing when it is gone or cannot be opened.
  std::optional<std::vector<std::int32_t>> processes(std::uint64_t id) const;

 private:
  UniqueFd mount_;
};

}  // namespace vantry
