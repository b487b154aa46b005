/*
 * Checks how the cgroup mount is found in mount table text, and how processes are listed from a
 * live cgroup's id. The first test feeds fixed text to the parser. The second makes a real cgroup
 * under the machine's own mount, asks for its processes while it exists, and asks again once it is
 * gone.
 */
#include "Platform/ProcessFacts/CgroupTree.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vantry {
namespace {

TEST(CgroupTree, FindsTheUnifiedHierarchyInTheMountTable) {
  struct Case {
    const char* mounts;
    std::optional<std::string> mountPoint;
  };
  // A "cgroup" row is the older hierarchy and must not match. In the second table the answer is
  // the later "cgroup2" row, although two rows before it also mount under /sys/fs/cgroup.
  const Case cases[] = {
      {"sysfs /sys sysfs rw 0 0\ncgroup2 /sys/fs/cgroup cgroup2 rw,nosuid 0 0\n", "/sys/fs/cgroup"},
      {"tmpfs /sys/fs/cgroup tmpfs rw 0 0\ncgroup /sys/fs/cgroup/cpu cgroup rw,cpu 0 0\n"
       "cgroup2 /sys/fs/cgroup/unified cgroup2 rw 0 0\n",
       "/sys/fs/cgroup/unified"},
      {"cgroup /sys/fs/cgroup/memory cgroup rw,memory 0 0\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(unifiedCgroupMount(row.mounts), row.mountPoint) << row.mounts;
  }
}

// A cgroup of the test's own holding one sleeping child; removed with it.
class OwnCgroup {
 public:
  explicit OwnCgroup(const std::filesystem::path& path) : path_(path) {
    std::filesystem::create_directory(path_);
    child_ = fork();
    if (child_ == 0) {
      pause();
      _exit(0);
    }
    // Writing a process id to cgroup.procs moves that process into the cgroup. The temporary
    // stream closes at the end of the statement, which flushes the write.
    std::ofstream(path_ / "cgroup.procs") << child_ << "\n";
  }
  ~OwnCgroup() {
    // The child must be dead and reaped first, since a cgroup that still holds a process cannot be
    // removed.
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
    std::filesystem::remove(path_);
  }
  pid_t child() const { return child_; }
  std::uint64_t id() const {
    struct stat facts {};
    // The directory's inode number serves as the cgroup's id, and 0 means that stat failed.
    return stat(path_.c_str(), &facts) == 0 ? facts.st_ino : 0;
  }

 private:
  std::filesystem::path path_;
  pid_t child_ = -1;
};

TEST(CgroupTree, ListsTheProcessesOfACgroupFoundByItsId) {
  std::ifstream file("/proc/self/mounts");
  const std::string mounts((std::istreambuf_iterator<char>(file)), {});
  const auto mountPoint = unifiedCgroupMount(mounts);
  if (geteuid() != 0 || !mountPoint) {
    GTEST_SKIP() << "needs root and a unified cgroup hierarchy";
  }
  const CgroupTree* tree = CgroupTree::system();
  ASSERT_NE(tree, nullptr);
  // Kept outside the block so that the same id can be looked up after the cgroup is removed. The
  // answer must then be no list at all, not an empty one.
  std::uint64_t goneId = 0;
  {
    OwnCgroup cgroup(std::filesystem::path(*mountPoint) /
                     ("vantry-test-" + std::to_string(getpid())));
    goneId = cgroup.id();
    ASSERT_NE(goneId, 0u);
    EXPECT_EQ(tree->processes(cgroup.id()), std::vector<std::int32_t>{cgroup.child()});
  }
  EXPECT_EQ(tree->processes(goneId), std::nullopt);
}

}  // namespace
}  // namespace vantry
