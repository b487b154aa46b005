#include "Platform/ProcessFacts/ProcessIds.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "tests/Platform/TemporaryDirectory.hpp"

namespace vantry {
namespace {

TEST(ProcessIds, OnlyPositiveDecimalNamesAreProcesses) {
  EXPECT_EQ(processIdNamed("1"), 1);
  EXPECT_EQ(processIdNamed("4194304"), 4194304);  // the largest pid Linux gives
  for (const char* name : {"0", "-1", "+1", "self", "12a", "", "99999999999"}) {
    EXPECT_EQ(processIdNamed(name), std::nullopt) << name;
  }
}

TEST(ProcessIds, ListsTheProcessFoldersOfAProcRoot) {
  TemporaryDirectory root;
  for (const char* folder : {"1", "300", "self", "net", "12a"}) {
    std::filesystem::create_directory(root.path() / folder);
  }
  std::ofstream(root.path() / "42");  // proc roots hold no such file, but it is named as one
  auto pids = processIds(root.path());
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<std::int32_t>{1, 42, 300}));
  EXPECT_TRUE(processIds(root.path() / "missing").empty());

  const auto own = processIds("/proc");
  EXPECT_NE(std::find(own.begin(), own.end(), ::getpid()), own.end());
}

}  // namespace
}  // namespace vantry
