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
  const struct {
    std::string_view name;
    std::optional<std::int32_t> pid;
  } cases[] = {
      {"1", 1},
      {"4194304", 4194304},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"self", std::nullopt},
      {"12a", std::nullopt},
      {"", std::nullopt},
      {"99999999999", std::nullopt},
  };
  for (const auto& [name, pid] : cases) {
    EXPECT_EQ(processIdNamed(name), pid) << name;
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
