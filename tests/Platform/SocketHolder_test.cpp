#include "Platform/ProcessFacts/SocketHolder.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "Platform/Posix/UniqueFd.hpp"
#include "tests/Platform/TemporaryDirectory.hpp"

namespace vantry {
namespace {

TEST(SocketHolder, FindsTheHolderOnlyAmongTheProcessesItIsGiven) {
  TemporaryDirectory root;
  const auto descriptor = [&](std::string_view pid, std::string_view fd, std::string_view link) {
    const auto folder = root.path() / pid / "fd";
    std::filesystem::create_directories(folder);
    std::filesystem::create_symlink(link, folder / fd);
  };
  descriptor("100", "0", "/dev/null");
  descriptor("200", "3", "socket:[4242]");  // a shorter inode with the same digits first
  descriptor("300", "3", "socket:[42424]");
  descriptor("300", "7", "pipe:[42424]");
  descriptor("400", "5", "socket:[42424]");
  std::filesystem::create_directories(root.path() / "self" / "fd");
  const SocketHolder holder(root.path().string());

  struct Case {
    std::vector<std::int32_t> pids;
    std::uint64_t inode;
    std::optional<std::int32_t> holder;
  };
  const Case cases[] = {
      {{100, 200, 300, 400}, 42424, 300}, {{400, 300}, 42424, 400},  // the first in the given order
      {{100, 200}, 42424, std::nullopt},  {{100, 200}, 4242, 200},
      {{500, 400}, 42424, 400},  // a process that ended is passed over
      {{}, 42424, std::nullopt},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(holder.among(row.pids, row.inode), row.holder) << row.inode;
  }
  EXPECT_EQ(holder.anyProcess(4242), 200);
  EXPECT_EQ(holder.anyProcess(31337), std::nullopt);
  EXPECT_EQ(SocketHolder((root.path() / "missing").string()).among(std::vector{300}, 42424),
            std::nullopt);
}

TEST(SocketHolder, FindsThisProcessHoldingItsOwnSocket) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const UniqueFd one(pair[0]), other(pair[1]);
  struct stat facts {};
  ASSERT_EQ(fstat(other.get(), &facts), 0);
  const std::vector<std::int32_t> pids{1, getppid(), getpid()};
  EXPECT_EQ(SocketHolder().among(pids, facts.st_ino), getpid());
  EXPECT_EQ(SocketHolder().anyProcess(facts.st_ino), getpid());
}

}  // namespace
}  // namespace vantry
