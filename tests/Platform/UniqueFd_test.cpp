#include "Platform/Posix/UniqueFd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace vantry {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int openDevNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesWhatItHoldsExactlyOnce) {
  int fd = -1;
  {
    const UniqueFd held(openDevNull());
    fd = held.get();
    ASSERT_TRUE(held);
    EXPECT_TRUE(isOpen(fd));
  }
  EXPECT_FALSE(isOpen(fd));

  UniqueFd first(openDevNull());
  fd = first.get();
  UniqueFd second(std::move(first));
  EXPECT_FALSE(first);
  EXPECT_EQ(second.get(), fd);
  first = std::move(second);  // the moved-from one holds nothing, so nothing is closed
  EXPECT_TRUE(isOpen(fd));

  // Taking another closes the first; holding nothing closes nothing.
  const int other = openDevNull();
  first.reset(other);
  EXPECT_FALSE(isOpen(fd));
  EXPECT_TRUE(isOpen(other));
  first.reset();
  EXPECT_FALSE(isOpen(other));
  EXPECT_FALSE(UniqueFd());
}

TEST(UniqueFd, MovingOverAHeldOneClosesIt) {
  UniqueFd kept(openDevNull());
  UniqueFd replaced(openDevNull());
  const int keptFd = kept.get();
  const int replacedFd = replaced.get();
  replaced = std::move(kept);
  EXPECT_FALSE(isOpen(replacedFd));
  EXPECT_EQ(replaced.get(), keptFd);
  EXPECT_TRUE(isOpen(keptFd));
}

TEST(UniqueFd, ReleaseGivesTheDescriptorUpUnclosed) {
  UniqueFd held(openDevNull());
  const int fd = held.release();
  EXPECT_FALSE(held);
  held.reset();
  EXPECT_TRUE(isOpen(fd));
  ::close(fd);
}

}  // namespace
}  // namespace vantry
