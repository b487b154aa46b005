#include "Platform/ProcessFacts/ProcProcessInformation.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "Platform/Posix/UniqueFd.hpp"
#include "Platform/ProcessFacts/AuditToken.hpp"
#include "tests/Platform/TemporaryDirectory.hpp"

namespace vantry {
namespace {

// Starts `executable` as a child that sleeps until killed.
pid_t spawnSleeper(const std::string& executable) {
  const pid_t child = fork();
  if (child == 0) {
    execl(executable.c_str(), executable.c_str(), "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  return child;
}

TEST(ProcProcessInformation, ReadsPathAndParentOfLiveProcessesAndNothingOfExitedOnes) {
  TemporaryDirectory directory;
  // A bundle-like directory, and a name with the characters that trip a naive stat parser.
  const auto bundle = directory.path() / "My App.app" / "Contents" / "MacOS";
  std::filesystem::create_directories(bundle);
  const auto executable = bundle / "odd) name (x";
  std::filesystem::copy_file("/bin/sleep", executable);

  // A chain: this process, a shell, and the sleeper the shell starts.
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  const UniqueFd readEnd(pipeEnds[0]), writeEnd(pipeEnds[1]);
  const pid_t shell = fork();
  if (shell == 0) {
    const pid_t sleeper = spawnSleeper(executable.string());
    [[maybe_unused]] auto written = write(writeEnd.get(), &sleeper, sizeof sleeper);
    waitpid(sleeper, nullptr, 0);
    _exit(0);
  }
  pid_t sleeper = 0;
  ASSERT_EQ(read(readEnd.get(), &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
  // The exec may not have happened yet; wait until the image is the copied one.
  const ProcProcessInformation processes;
  for (int wait = 0; wait < 500 && processes.executablePath(sleeper) != executable.string();
       ++wait) {
    usleep(2000);
  }
  EXPECT_EQ(processes.executablePath(sleeper), executable.string());
  EXPECT_EQ(processes.bsdInfo(sleeper), (BSDProcessInfo{sleeper, shell}));
  EXPECT_EQ(processes.bsdInfo(shell), (BSDProcessInfo{shell, getpid()}));
  EXPECT_EQ(AuditToken::forProcess(sleeper).pid(), sleeper);

  kill(sleeper, SIGKILL);
  waitpid(shell, nullptr, 0);
  EXPECT_EQ(processes.executablePath(sleeper), std::nullopt);
  EXPECT_EQ(processes.bsdInfo(sleeper), std::nullopt);
  EXPECT_EQ(processes.bsdInfo(shell), std::nullopt);
  EXPECT_EQ(processes.bsdInfo(0), std::nullopt);
}

TEST(AuditToken, OnlyThirtyTwoBytesMakeATokenWithThePidInTheSixthWord) {
  Bytes bytes(32, 0);
  bytes[20] = 0x39;
  bytes[21] = 0x30;  // 12345 in host (little-endian) order
  EXPECT_EQ(AuditToken::fromBytes(bytes)->pid(), 12345);
  EXPECT_EQ(AuditToken::fromBytes(bytes)->bytes(), bytes);
  EXPECT_EQ(AuditToken::fromBytes(Bytes(31, 0)), std::nullopt);
  EXPECT_EQ(AuditToken::fromBytes(Bytes(33, 0)), std::nullopt);
}

}  // namespace
}  // namespace vantry
