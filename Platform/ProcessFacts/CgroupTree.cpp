/*
 * Lists the processes in a cgroup from its 64-bit id, without knowing its path. The mount table
 * gives the cgroup2 mount point, the constructor opens that folder, and its descriptor then tells
 * the kernel which file system an id belongs to. The shared instance is set up once and later
 * lookups only read it.
 */
#include "Platform/ProcessFacts/CgroupTree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace vantry {
namespace {

// The kernel's file handle type for a kernfs node, whose handle is the node's 64-bit id.
constexpr int kernfsHandleType = 0xfe;

std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t length = 0;
  while ((length = ::read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(length));
  }
  return text;
}

}  // namespace

std::optional<std::string> unifiedCgroupMount(std::string_view mounts) {
  std::istringstream lines{std::string(mounts)};
  std::string line;
  while (std::getline(lines, line)) {
    // "cgroup2 /sys/fs/cgroup cgroup2 rw,nosuid,nodev,noexec,relatime 0 0"
    std::istringstream fields(line);
    std::string device, mountPoint, type;
    // The third field decides, since the first is only a label: a line of type "cgroup" (version
    // 1) is passed over, and the first cgroup2 line wins.
    if (fields >> device >> mountPoint >> type && type == "cgroup2") {
      return mountPoint;
    }
  }
  return std::nullopt;
}

const CgroupTree* CgroupTree::system() {
  // Runs on the first call only, and the language makes concurrent first callers wait for it. A
  // null result is kept as well.
  static const auto tree = []() -> std::unique_ptr<CgroupTree> {
    std::ifstream file("/proc/self/mounts");
    std::ostringstream mounts;
    mounts << file.rdbuf();
    const auto mountPoint = unifiedCgroupMount(mounts.str());
    if (!mountPoint) {
      return nullptr;
    }
    auto opened = std::make_unique<CgroupTree>(*mountPoint);
    return opened->mount_ ? std::move(opened) : nullptr;
  }();
  return tree.get();
}

CgroupTree::CgroupTree(const std::string& mountPoint)
    : mount_(::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

std::optional<std::vector<std::int32_t>> CgroupTree::processes(std::uint64_t id) const {
  // file_handle ends in an array without a size, so the buffer holds the header plus the 8 bytes
  // of the id, aligned for the header.
  alignas(file_handle) unsigned char storage[sizeof(file_handle) + sizeof id]{};
  auto* handle = reinterpret_cast<file_handle*>(storage);
  handle->handle_bytes = sizeof id;
  handle->handle_type = kernfsHandleType;
  std::memcpy(handle->f_handle, &id, sizeof id);
  const UniqueFd cgroup(
      ::open_by_handle_at(mount_.get(), handle, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cgroup) {
    return std::nullopt;
  }
  const UniqueFd procs(::openat(cgroup.get(), "cgroup.procs", O_RDONLY | O_CLOEXEC));
  if (!procs) {
    return std::nullopt;
  }
  const std::string text = readAll(procs.get());
  std::vector<std::int32_t> pids;
  // The file has one pid a line: for 12 and 345, from_chars stops at the newline after 12 and the
  // next round starts at the 3. An empty cgroup gives an empty list, not nothing.
  for (const char* at = text.data(); at < text.data() + text.size();) {
    std::int32_t pid = 0;
    const auto [end, error] = std::from_chars(at, text.data() + text.size(), pid);
    if (error != std::errc()) {
      break;
    }
    pids.push_back(pid);
    at = end + 1;  // past the line's end
  }
  return pids;
}

}  // namespace vantry
