#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vantry {

// A fresh folder for the running test, in which it writes the files a reader looks for; of this
// process alone, so that builds testing at once never share one.
class FixtureTree {
 public:
  FixtureTree()
      : root_(std::filesystem::path(::testing::TempDir()) /
              ("vantryctl-fixtures-" + std::to_string(::getpid())) /
              ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() /
              ::testing::UnitTest::GetInstance()->current_test_info()->name()) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  // Also the folders above it once they are empty.
  ~FixtureTree() {
    std::filesystem::remove_all(root_);
    std::error_code notEmpty;
    std::filesystem::remove(root_.parent_path(), notEmpty);
    std::filesystem::remove(root_.parent_path().parent_path(), notEmpty);
  }

  const std::filesystem::path& root() const { return root_; }

  // Writes `text` to the file at `relative`, making its folders.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view text) const {
    const auto path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }

  std::filesystem::path folder(const std::filesystem::path& relative) const {
    std::filesystem::create_directories(root_ / relative);
    return root_ / relative;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace vantry
